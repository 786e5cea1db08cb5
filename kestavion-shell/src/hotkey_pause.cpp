// The main window's hotkey editor pauses the global hotkeys while it records a chord, so that the
// program's own hotkeys do not take the keys being recorded. The pause belongs to the sockets that
// asked for it: it ends when they lift it or close (a reload, a crash of the page's web process),
// and it is in effect only while the main window is shown and has the focus, so a user who goes
// to another application in the middle of a recording keeps the dictation hotkey there.
#include "core.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_platform/hotkey_pause.hpp"

namespace kestavion_shell::detail {

namespace {

constexpr std::string_view kTarget = "kestavion_shell::hotkeys";
constexpr std::string_view kEditorWindow = "main";

}  // namespace

void Core::hold_hotkey_pause(std::uint64_t session, bool paused) {
  if (paused) pause_holders_.insert(session);
  else pause_holders_.erase(session);
  update_hotkey_pause();
}

void Core::release_hotkey_pause(std::uint64_t session) {
  if (pause_holders_.erase(session) > 0) update_hotkey_pause();
}

void Core::update_hotkey_pause() {
  bool editor_in_front = false;
  if (auto it = windows.find(kEditorWindow); it != windows.end()) {
    const auto& r = it->second;
    // Without windows on screen there is no focus to follow: shown and not minimised is in front.
    editor_in_front = r.visible && !r.minimized && (!presenter || r.focused);
  }
  const bool paused = !pause_holders_.empty() && editor_in_front && !shut_down;
  if (paused == hotkeys_paused_) return;
  hotkeys_paused_ = paused;
  kestavion_platform::hotkey_pause::set(paused);
  kestavion_base::log::info(kTarget, paused ? "global hotkeys paused while the hotkey editor records a chord"
                                            : "global hotkeys active again");
}

}  // namespace kestavion_shell::detail
