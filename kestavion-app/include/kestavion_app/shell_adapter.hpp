#pragma once
// The command dispatcher and the overlay tasks on the real window shell.
//
//   config.invoke_handler = invoke_entry(dispatcher);     // the pages' calls, on the main loop
//   auto host = std::make_shared<ShellOverlayHost>(shell);
//   std::thread([host, rx = std::move(levels)]() mutable { run_audio_level_task(host, std::move(rx)); });
#include "kestavion_app/command_call.hpp"
#include "kestavion_app/dispatcher.hpp"
#include "kestavion_app/overlay.hpp"
#include "kestavion_shell/invocation.hpp"
#include "kestavion_shell/shell.hpp"

#include <memory>

namespace kestavion_app {

// A page's call as the dispatcher's: the same name and arguments; the answer goes back through
// the shell's reply (a value resolves, an error text rejects).
CommandCall to_command_call(const kestavion_shell::Invocation& call);

// The shell's invoke handler: every call goes to the dispatcher; an unknown name answers false,
// so the shell rejects it with "Command {name} not found".
kestavion_shell::InvokeHandler invoke_entry(std::shared_ptr<const Dispatcher> dispatcher);

// The overlay window "overlay" and the events of the shell, for the overlay tasks. Requests from
// another thread wait for the main loop's answer. The shell must outlive every holder of the host:
// the program never destroys it (the process ends with the loop).
class ShellOverlayHost final : public OverlayHost {
 public:
  explicit ShellOverlayHost(kestavion_shell::Shell& shell) : shell_(shell) {}

  std::expected<void, std::string> emit(std::string_view event, const ordered_json& payload) override;
  void post_main(std::function<void()> fn) override;
  bool has_overlay() override;
  std::expected<bool, std::string> overlay_is_visible() override;
  std::expected<void, std::string> overlay_show() override;
  std::expected<void, std::string> overlay_hide() override;
  std::expected<void, std::string> overlay_set_position(double x, double y) override;
  std::expected<void, std::string> overlay_set_always_on_top(bool on) override;
  std::expected<void, std::string> overlay_set_ignore_cursor_events(bool ignore) override;
  // The desktop's cursor (GetCursorPos), in physical pixels.
  std::optional<std::pair<double, double>> cursor_position() override;

 private:
  kestavion_shell::Shell& shell_;
};

}  // namespace kestavion_app
