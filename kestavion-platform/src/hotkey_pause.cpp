// The pause of this process's global hotkeys (see hotkey_pause.hpp).
#include "kestavion_platform/hotkey_pause.hpp"

#include <vector>

#include "kestavion_base/log.hpp"
#include "kestavion_platform/win32_error.hpp"
#include "real_backend.hpp"
#include "virtual_desktop_impl.hpp"

namespace kestavion_platform::hotkey_pause {

namespace {

namespace klog = kestavion_base::log;

constexpr std::string_view kTarget = "kestavion_platform::hotkey_pause";

struct Owned {
  win32::DWORD tid = 0;
  std::uint64_t hwnd = 0;
  int id = 0;
  win32::UINT modifiers = 0;
  win32::UINT vk = 0;

  bool is(const vdesk::Registration& r) const {
    return !r.foreign && r.tid == tid && r.hwnd == hwnd && r.id == id && r.modifiers == modifiers && r.vk == vk;
  }
};

// Releases the real grabs of this process's registrations (the caller holds the registration turn).
void release_grabs(vdesk::Desktop& d, real::Desktop& real) {
  std::vector<std::uint64_t> grabs;
  {
    std::lock_guard lock(d.m);
    for (auto& r : d.registrations) {
      if (r.foreign || r.grab == 0) continue;
      grabs.push_back(r.grab);
      r.grab = 0;
    }
  }
  for (const auto grab : grabs) real.ungrab(grab);  // the module is never called under d.m
}

// Takes the grabs again; a chord another program grabbed meanwhile stays without one.
void retake_grabs(vdesk::Desktop& d, real::Desktop& real) {
  std::vector<Owned> owned;
  {
    std::lock_guard lock(d.m);
    for (const auto& r : d.registrations) {
      if (!r.foreign && r.grab == 0) owned.push_back(Owned{r.tid, r.hwnd, r.id, r.modifiers, r.vk});
    }
  }
  for (const auto& o : owned) {
    auto grabbed = real.grab(o.modifiers & 0xF, o.vk);
    if (!grabbed) {
      klog::warn(kTarget, "a hotkey could not be taken again after the pause",
                 {{"id", o.id}, {"modifiers", o.modifiers & 0xF}, {"vk", o.vk}, {"error", win32::error_text(grabbed.error())}});
      continue;
    }
    bool kept = false;
    {
      std::lock_guard lock(d.m);
      for (auto& r : d.registrations) {
        if (o.is(r) && r.grab == 0) {
          r.grab = *grabbed;
          kept = true;
          break;
        }
      }
    }
    if (!kept) real.ungrab(*grabbed);  // unregistered in the meantime
  }
}

}  // namespace

void set(bool on) {
  auto& d = vdesk::desktop();
  std::lock_guard turn(d.registration_turn);
  {
    std::lock_guard lock(d.m);
    if (d.hotkeys_paused == on) return;
    d.hotkeys_paused = on;
  }
  if (auto* real = real_backend::desktop()) {
    if (on) release_grabs(d, *real);
    else retake_grabs(d, *real);
  }
  klog::debug(kTarget, on ? "global hotkeys paused" : "global hotkeys active again");
  d.bump();
}

bool paused() {
  auto& d = vdesk::desktop();
  std::lock_guard lock(d.m);
  return d.hotkeys_paused;
}

}  // namespace kestavion_platform::hotkey_pause
