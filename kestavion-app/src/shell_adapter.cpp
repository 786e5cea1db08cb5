/*
 * Connects the app's command and overlay interfaces to the desktop shell. An invocation becomes a
 * command call whose result is sent back through resolve or reject. Overlay requests find the
 * window by its label, run on it and reduce shell errors to text. The lookup is repeated for each
 * request, so a missing overlay yields an error text instead of the use of a kept handle.
 */
#include "kestavion_app/shell_adapter.hpp"

#include "kestavion_platform/win32.hpp"

namespace kestavion_app {

namespace win32 = kestavion_platform::win32;

namespace {

constexpr std::string_view kOverlay = "overlay";

std::expected<void, std::string> plain(const std::expected<void, kestavion_shell::ShellError>& r) {
  if (!r) return std::unexpected(r.error().display());
  return {};
}

constexpr const char* kNoOverlay = "no window labelled 'overlay'";

// One window request on the overlay.
template <class Request>
std::expected<void, std::string> on_overlay(kestavion_shell::Shell& shell, Request&& request) {
  auto w = shell.window(kOverlay);
  if (!w) return std::unexpected(std::string(kNoOverlay));
  return plain(request(*w));
}

}  // namespace

// The reply object is copied into the callback, so an answer may come after the invocation has
// gone out of scope.
CommandCall to_command_call(const kestavion_shell::Invocation& call) {
  return CommandCall{call.command, nlohmann::json(call.args), CommandReply([reply = call.reply](CommandResult r) {
                       if (r) {
                         reply.resolve(std::move(*r));
                       } else {
                         reply.reject(std::move(r.error()));
                       }
                     })};
}

// The handler shares ownership of the dispatcher, which therefore lives at least as long as the
// handler does.
kestavion_shell::InvokeHandler invoke_entry(std::shared_ptr<const Dispatcher> dispatcher) {
  return [dispatcher = std::move(dispatcher)](const kestavion_shell::Invocation& call) {
    return dispatcher->invoke(to_command_call(call));
  };
}

std::expected<void, std::string> ShellOverlayHost::emit(std::string_view event, const ordered_json& payload) {
  return plain(shell_.emit(event, payload));
}

void ShellOverlayHost::post_main(std::function<void()> fn) {
  // The wrapper drops the shell argument that posted work receives. fn has to own what it uses,
  // since it may run after the caller has returned.
  shell_.post([fn = std::move(fn)](kestavion_shell::Shell&) { fn(); });
}

bool ShellOverlayHost::has_overlay() { return shell_.window(kOverlay).has_value(); }

// Does its own lookup because on_overlay can only pass on a result without a value. An error here
// is distinct from false, though show_overlay treats both as not visible.
std::expected<bool, std::string> ShellOverlayHost::overlay_is_visible() {
  auto w = shell_.window(kOverlay);
  if (!w) return std::unexpected(std::string(kNoOverlay));
  auto visible = w->is_visible();
  if (!visible) return std::unexpected(visible.error().display());
  return *visible;
}

std::expected<void, std::string> ShellOverlayHost::overlay_show() {
  return on_overlay(shell_, [&](const kestavion_shell::WindowHandle& w) { return w.show(); });
}

std::expected<void, std::string> ShellOverlayHost::overlay_hide() {
  return on_overlay(shell_, [&](const kestavion_shell::WindowHandle& w) { return w.hide(); });
}

std::expected<void, std::string> ShellOverlayHost::overlay_set_position(double x, double y) {
  return on_overlay(shell_, [&](const kestavion_shell::WindowHandle& w) { return w.set_position({x, y}); });
}

std::expected<void, std::string> ShellOverlayHost::overlay_set_always_on_top(bool on) {
  return on_overlay(shell_, [&](const kestavion_shell::WindowHandle& w) { return w.set_always_on_top(on); });
}

std::expected<void, std::string> ShellOverlayHost::overlay_set_ignore_cursor_events(bool ignore) {
  return on_overlay(shell_, [&](const kestavion_shell::WindowHandle& w) { return w.set_ignore_cursor_events(ignore); });
}

std::optional<std::pair<double, double>> ShellOverlayHost::cursor_position() {
  win32::POINT p{};
  // On failure the empty result makes compute_overlay_position fall back to the primary monitor.
  if (!win32::GetCursorPos(&p)) return std::nullopt;
  return std::pair{static_cast<double>(p.x), static_cast<double>(p.y)};
}

}  // namespace kestavion_app
