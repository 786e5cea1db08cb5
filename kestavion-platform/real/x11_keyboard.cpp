// The keyboard of the X11 desktop: the key map, passive grabs for hotkeys, the key state, and typing
// through XTest.
//
// Typing a character the key map lacks maps it to an unused key code first. A client reads the
// changed map only when it handles the mapping change, which may be well after our key events have
// reached it; a code mapped back at once would type nothing there. So a temporary mapping stays: a
// code is given another symbol only when it has not been pressed for kSpareHold, and is mapped back
// to nothing once unused for kSpareRestore.
#include <X11/keysym.h>
#include <pthread.h>
#include <unistd.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>

#include "kestavion_platform/win32.hpp"
#include "vk_keysym.hpp"
#include "x11_desktop.hpp"

namespace kestavion_platform::real {

namespace w = kestavion_platform::win32;
using namespace std::chrono_literals;

namespace {

constexpr auto kSpareHold = 2s;
constexpr auto kSpareRestore = 5s;
constexpr auto kModifierWait = 1s;
constexpr std::size_t kMaxSpares = 64;

bool latin_letter(xcb_keysym_t ks) {
  return (ks >= 'A' && ks <= 'Z') || (ks >= 'a' && ks <= 'z') || (ks >= 0xC0 && ks <= 0xFE && ks != 0xD7 && ks != 0xF7);
}

// Caps Lock turns the two levels of a letter key around.
bool case_pair(const Keymap& km, xcb_keycode_t code, unsigned base) {
  const auto lower = km.at(code, base);
  const auto upper = km.at(code, base + 1);
  return lower != upper && latin_letter(lower) && latin_letter(upper);
}

constexpr xcb_keysym_t kModifierSyms[] = {XK_Shift_L,   XK_Shift_R, XK_Control_L, XK_Control_R,         XK_Alt_L,
                                          XK_Alt_R,     XK_Meta_L,  XK_Meta_R,    XK_Super_L,           XK_Super_R,
                                          XK_Hyper_L,   XK_Hyper_R, XK_ISO_Level3_Shift};

std::uint16_t lowest_bit(std::uint16_t bits) { return bits & static_cast<std::uint16_t>(-bits); }

}  // namespace

// ---- the key map ------------------------------------------------------------------------------

xcb_keysym_t Keymap::at(xcb_keycode_t code, unsigned level) const {
  if (code < min || code > max || level >= per) return 0;
  return syms[static_cast<std::size_t>(code - min) * per + level];
}

bool Keymap::unmapped(xcb_keycode_t code) const {
  for (unsigned level = 0; level < per; ++level) {
    if (at(code, level) != 0) return false;
  }
  return true;
}

std::vector<xcb_keycode_t> Keymap::codes_of(xcb_keysym_t keysym) const {
  std::vector<xcb_keycode_t> codes;
  if (keysym == 0) return codes;
  const unsigned levels = std::min(per, 4u);
  for (unsigned code = min; code <= max; ++code) {
    for (unsigned level = 0; level < levels; ++level) {
      if (at(static_cast<xcb_keycode_t>(code), level) == keysym) {
        codes.push_back(static_cast<xcb_keycode_t>(code));
        break;
      }
    }
  }
  return codes;
}

std::optional<Keymap::Place> Keymap::find(xcb_keysym_t keysym, unsigned group) const {
  unsigned base = group * 2;
  if (base + 1 >= per) base = 0;
  for (unsigned level = 0; level < 2; ++level) {
    for (unsigned code = min; code <= max; ++code) {
      if (at(static_cast<xcb_keycode_t>(code), base + level) == keysym) return Place{static_cast<xcb_keycode_t>(code), level};
    }
  }
  return std::nullopt;
}

std::shared_ptr<const Keymap> X11Desktop::keymap() {
  std::lock_guard lock(keymap_m_);
  if (keymap_) return keymap_;
  auto km = std::make_shared<Keymap>();
  const xcb_setup_t* setup = xcb_get_setup(rq_);
  km->min = setup->min_keycode;
  km->max = setup->max_keycode;
  const auto count = static_cast<std::uint8_t>(km->max - km->min + 1);
  if (auto map = take(xcb_get_keyboard_mapping_reply(rq_, xcb_get_keyboard_mapping(rq_, km->min, count), nullptr))) {
    km->per = map->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    km->syms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map.get()));
    if (km->syms.size() < static_cast<std::size_t>(count) * km->per) km->per = 0;
  }
  std::uint16_t alt = 0, meta = 0, super = 0;
  if (auto mods = take(xcb_get_modifier_mapping_reply(rq_, xcb_get_modifier_mapping(rq_), nullptr))) {
    const unsigned per_mod = mods->keycodes_per_modifier;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
    for (unsigned mod = 0; mod < 8; ++mod) {
      const auto bit = static_cast<std::uint16_t>(1u << mod);
      for (unsigned k = 0; k < per_mod; ++k) {
        const xcb_keycode_t code = codes[mod * per_mod + k];
        for (unsigned level = 0; code && level < km->per; ++level) {
          switch (km->at(code, level)) {
            case XK_Alt_L: case XK_Alt_R: alt |= bit; break;
            case XK_Meta_L: case XK_Meta_R: meta |= bit; break;
            case XK_Super_L: case XK_Super_R: super |= bit; break;
            case XK_Num_Lock: km->num_lock |= bit; break;
            case XK_Scroll_Lock: km->scroll_lock |= bit; break;
            default: break;
          }
        }
      }
    }
  }
  km->alt = lowest_bit(alt ? alt : meta);
  km->super = lowest_bit(super);
  km->num_lock = lowest_bit(km->num_lock);
  km->scroll_lock = lowest_bit(km->scroll_lock);
  drain(rq_);
  keymap_ = std::move(km);
  return keymap_;
}

void X11Desktop::forget_keymap() {
  std::lock_guard lock(keymap_m_);
  keymap_.reset();
}

// ---- hotkeys --------------------------------------------------------------------------------

std::optional<X11Desktop::Grab> X11Desktop::grab_for(const Keymap& km, std::uint32_t modifiers, std::uint32_t vk) const {
  Grab g;
  g.vk = vk;
  g.modifiers = modifiers;
  if (modifiers & w::MOD_SHIFT) g.x_modifiers |= XCB_MOD_MASK_SHIFT;
  if (modifiers & w::MOD_CONTROL) g.x_modifiers |= XCB_MOD_MASK_CONTROL;
  if (modifiers & w::MOD_ALT) {
    if (!km.alt) return std::nullopt;
    g.x_modifiers |= km.alt;
  }
  if (modifiers & w::MOD_WIN) {
    if (!km.super) return std::nullopt;
    g.x_modifiers |= km.super;
  }
  // A key the keyboard lacks cannot be pressed: registered, it never fires (as on Windows).
  g.codes = km.codes_of(keysym_for_vk(vk));
  // Caps Lock, Num Lock and Scroll Lock in every combination, so that none of them breaks a chord.
  std::vector<std::uint16_t> locks;
  for (std::uint16_t m : {static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK), km.num_lock, km.scroll_lock}) {
    if (m && !(m & g.x_modifiers) && std::find(locks.begin(), locks.end(), m) == locks.end()) locks.push_back(m);
  }
  for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
    std::uint16_t c = 0;
    for (std::size_t i = 0; i < locks.size(); ++i) {
      if (subset & (1u << i)) c |= locks[i];
    }
    g.locks.push_back(c);
  }
  return g;
}

bool X11Desktop::apply_grab(const Grab& g, bool check) {
  std::vector<xcb_void_cookie_t> cookies;
  for (const auto code : g.codes) {
    for (const auto locks : g.locks) {
      const auto mods = static_cast<std::uint16_t>(g.x_modifiers | locks);
      if (check) {
        cookies.push_back(xcb_grab_key_checked(ev_, 0, root_, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      } else {
        xcb_grab_key(ev_, 0, root_, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      }
    }
  }
  bool free = true;
  for (const auto cookie : cookies) {
    if (auto* error = xcb_request_check(ev_, cookie)) {
      free = false;  // BadAccess: another client holds the combination
      std::free(error);
    }
  }
  return free;
}

void X11Desktop::release_grab(const Grab& g) {
  for (const auto code : g.codes) {
    for (const auto locks : g.locks) xcb_ungrab_key(ev_, code, root_, static_cast<std::uint16_t>(g.x_modifiers | locks));
  }
}

std::expected<std::uint64_t, std::uint32_t> X11Desktop::grab(std::uint32_t modifiers, std::uint32_t vk) {
  auto g = grab_for(*keymap(), modifiers, vk);
  if (!g) return std::unexpected(w::ERROR_INVALID_PARAMETER);
  std::lock_guard lock(grabs_m_);
  const bool free = apply_grab(*g, true);
  if (!free) release_grab(*g);
  sync(ev_);
  wake_event_thread();
  if (!free) return std::unexpected(w::ERROR_HOTKEY_ALREADY_REGISTERED);
  const auto id = next_grab_++;
  grabs_[id] = std::move(*g);
  return id;
}

void X11Desktop::ungrab(std::uint64_t id) {
  std::lock_guard lock(grabs_m_);
  auto it = grabs_.find(id);
  if (it == grabs_.end()) return;
  release_grab(it->second);
  grabs_.erase(it);
  xcb_flush(ev_);
}

void X11Desktop::on_key_press(const xcb_key_press_event_t& e) {
  // X repeats a held key as a release and a press with the same time stamp.
  const bool repeat = held_.contains(e.detail) || (e.detail == last_release_code_ && e.time == last_release_time_);
  held_.insert(e.detail);
  const auto km = keymap();
  const auto relevant = static_cast<std::uint16_t>(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | km->alt | km->super);
  std::vector<std::uint64_t> fired;
  {
    std::lock_guard lock(grabs_m_);
    for (const auto& [id, g] : grabs_) {
      if ((e.state & relevant) == g.x_modifiers && std::find(g.codes.begin(), g.codes.end(), e.detail) != g.codes.end()) {
        fired.push_back(id);
      }
    }
  }
  for (const auto id : fired) host_.hotkey(id, repeat);
}

void X11Desktop::on_mapping_notify(const xcb_mapping_notify_event_t& e) {
  if (e.request == XCB_MAPPING_POINTER) return;
  // The server also sends one whenever keys come from another device (XTest after the keyboard):
  // the grabs change only when a chord's keys or modifiers sit elsewhere now.
  forget_keymap();
  const auto km = keymap();
  std::lock_guard lock(grabs_m_);
  for (auto& [id, g] : grabs_) {
    auto now = grab_for(*km, g.modifiers, g.vk);
    if (now && *now == g) continue;
    release_grab(g);
    if (!now) {
      g.codes.clear();  // no key carries the modifier now: nothing to grab until one does
      continue;
    }
    g = std::move(*now);
    apply_grab(g, false);
  }
  xcb_flush(ev_);
}

bool X11Desktop::watch_keys(bool on) {
  if (!has_xi2_) return !on;
  std::lock_guard lock(grabs_m_);
  if (on == watching_keys_) return true;
  watching_keys_ = on;
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
              on ? std::uint32_t{XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE} : 0u};
  xcb_input_xi_select_events(ev_, root_, 1, &selection.head);
  xcb_flush(ev_);
  return true;
}

// ---- key state ------------------------------------------------------------------------------

bool X11Desktop::key_down(std::uint32_t vk) {
  const auto km = keymap();
  auto state = take(xcb_query_keymap_reply(rq_, xcb_query_keymap(rq_), nullptr));
  if (!state) return false;
  for (const auto keysym : keysyms_of_vk(vk)) {
    for (const auto code : km->codes_of(keysym)) {
      if (state->keys[code / 8] & (1u << (code % 8))) return true;
    }
  }
  return false;
}

bool X11Desktop::any_modifier_down(const Keymap& km) {
  auto state = take(xcb_query_keymap_reply(rq_, xcb_query_keymap(rq_), nullptr));
  if (!state) return false;
  for (const auto keysym : kModifierSyms) {
    for (const auto code : km.codes_of(keysym)) {
      if (state->keys[code / 8] & (1u << (code % 8))) return true;
    }
  }
  return false;
}

// ---- typing ---------------------------------------------------------------------------------

void X11Desktop::fake_key(xcb_keycode_t code, bool down) {
  xcb_test_fake_input(rq_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

std::optional<xcb_keycode_t> X11Desktop::held_spare(xcb_keysym_t keysym) {
  std::lock_guard lock(spare_m_);
  for (auto& s : spares_) {
    if (s.keysym == keysym) {
      s.last_used = std::chrono::steady_clock::now();
      return s.code;
    }
  }
  return std::nullopt;
}

std::optional<xcb_keycode_t> X11Desktop::spare_for(xcb_keysym_t keysym, const Keymap& km) {
  std::unique_lock lock(spare_m_);
  if (!spares_found_) {
    spares_found_ = true;
    // From the top: low codes are the ones keyboards use.
    for (unsigned code = km.max; code >= km.min && spares_.size() < kMaxSpares; --code) {
      if (km.unmapped(static_cast<xcb_keycode_t>(code))) spares_.push_back(Spare{static_cast<xcb_keycode_t>(code)});
    }
    if (spares_.empty()) host_.log(LogLevel::Warn, "the keyboard map has no unused key code: characters it lacks cannot be typed", {});
  }
  for (;;) {
    // A code that a new layout has taken in the meantime is no longer ours to use.
    std::erase_if(spares_, [&](const Spare& s) { return s.keysym == 0 && !km.unmapped(s.code); });
    if (spares_.empty()) return std::nullopt;
    auto oldest = std::min_element(spares_.begin(), spares_.end(), [](const Spare& a, const Spare& b) {
      if ((a.keysym == 0) != (b.keysym == 0)) return a.keysym == 0;
      return a.last_used < b.last_used;
    });
    const auto now = std::chrono::steady_clock::now();
    if (oldest->keysym == 0 || oldest->last_used + kSpareHold <= now) {
      const xcb_keysym_t syms[2] = {keysym, keysym};
      xcb_change_keyboard_mapping(rq_, 1, oldest->code, 2, syms);
      oldest->keysym = keysym;
      oldest->last_used = now;
      forget_keymap();
      return oldest->code;
    }
    spare_cv_.wait_until(lock, oldest->last_used + kSpareHold);
  }
}

void X11Desktop::schedule_spare_restore() {
  std::lock_guard lock(spare_m_);
  if (spares_.empty()) return;
  if (!spare_restorer_.joinable()) spare_restorer_ = std::thread([this] { spare_restore_loop(); });
  spare_cv_.notify_all();
}

void X11Desktop::spare_restore_loop() {
  pthread_setname_np(pthread_self(), "kv-x11-keys");
  std::unique_lock lock(spare_m_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    bool changed = false;
    for (auto& s : spares_) {
      if (s.keysym == 0) continue;
      if (stopping_ || s.last_used + kSpareRestore <= now) {
        const xcb_keysym_t none[2] = {0, 0};
        xcb_change_keyboard_mapping(rq_, 1, s.code, 2, none);
        s.keysym = 0;
        changed = true;
      } else if (!next || s.last_used + kSpareRestore < *next) {
        next = s.last_used + kSpareRestore;
      }
    }
    if (changed) {
      xcb_flush(rq_);
      forget_keymap();
    }
    if (stopping_) return;
    if (next) {
      spare_cv_.wait_until(lock, *next);
    } else {
      spare_cv_.wait(lock);
    }
  }
}

bool X11Desktop::type_char(char32_t c, const Keymap& km, unsigned group, bool caps_lock) {
  const xcb_keysym_t keysym = keysym_for_char(c);
  if (keysym == 0) return true;  // other control characters type nothing
  if (auto code = held_spare(keysym)) {
    fake_key(*code, true);
    fake_key(*code, false);
    return true;
  }
  const auto shift = km.codes_of(XK_Shift_L);
  if (auto place = km.find(keysym, group)) {
    const unsigned base = group * 2 + 1 < km.per ? group * 2 : 0;
    bool shifted = place->level == 1;
    if (caps_lock && case_pair(km, place->code, base)) shifted = !shifted;
    if (!shifted || !shift.empty()) {
      if (shifted) fake_key(shift.front(), true);
      fake_key(place->code, true);
      fake_key(place->code, false);
      if (shifted) fake_key(shift.front(), false);
      return true;
    }
  }
  auto code = spare_for(keysym, km);
  if (!code) return false;
  fake_key(*code, true);
  fake_key(*code, false);
  return true;
}

std::uint32_t X11Desktop::pid_of_focus() {
  auto focus = take(xcb_get_input_focus_reply(rq_, xcb_get_input_focus(rq_), nullptr));
  if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return 0;
  xcb_window_t window = focus->focus;
  for (int depth = 0; depth < 32 && window != XCB_NONE && window != root_; ++depth) {
    if (const auto pid = window_pid(window)) return pid;
    auto tree = take(xcb_query_tree_reply(rq_, xcb_query_tree(rq_, window), nullptr));
    if (!tree) return 0;
    window = tree->parent;
  }
  return 0;
}

SendResult X11Desktop::send_input(const std::vector<KeyInput>& inputs) {
  std::lock_guard typing(typing_m_);
  // Never into one of our own windows: a dictation there would type into the program itself.
  if (pid_of_focus() == static_cast<std::uint32_t>(getpid())) return {0, w::ERROR_ACCESS_DENIED};
  const auto km = keymap();

  // Keys still held from the chord would turn typed letters into shortcuts.
  const bool text = std::any_of(inputs.begin(), inputs.end(), [](const KeyInput& in) { return in.flags & w::KEYEVENTF_UNICODE; });
  if (text) {
    const auto deadline = std::chrono::steady_clock::now() + kModifierWait;
    while (any_modifier_down(*km) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }
  unsigned group = 0;
  bool caps_lock = false;
  if (auto pointer = take(xcb_query_pointer_reply(rq_, xcb_query_pointer(rq_, root_), nullptr))) {
    group = (pointer->mask >> 13) & 3u;  // the keyboard group, as the core protocol reports it
    caps_lock = (pointer->mask & XCB_MOD_MASK_LOCK) != 0;
  }

  SendResult result;
  char16_t high = 0;
  bool after_cr = false;
  for (const auto& in : inputs) {
    if (in.flags & w::KEYEVENTF_UNICODE) {
      if (!(in.flags & w::KEYEVENTF_KEYUP)) {
        const char16_t unit = in.unit;
        std::optional<char32_t> c;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          high = unit;  // the character is typed with its second half
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          c = high ? 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit - 0xDC00) : 0xFFFD;
          high = 0;
        } else {
          c = unit;
          high = 0;
        }
        if (c) {
          const bool skip = *c == U'\n' && after_cr;  // one line break for CR LF
          after_cr = *c == U'\r';
          if (!skip && !type_char(*c, *km, group, caps_lock)) {
            result.error = w::ERROR_NOT_SUPPORTED;  // the key map lacks it and has no unused key code
            break;
          }
        }
      }
      ++result.inserted;
      continue;
    }
    if ((in.flags & w::KEYEVENTF_SCANCODE) || in.vk == 0) {
      ++result.inserted;
      continue;
    }
    std::uint32_t vk = in.vk;
    if (in.flags & w::KEYEVENTF_EXTENDEDKEY) {
      if (vk == w::VK_SHIFT) vk = w::VK_RSHIFT;
      if (vk == w::VK_CONTROL) vk = w::VK_RCONTROL;
      if (vk == w::VK_MENU) vk = w::VK_RMENU;
    }
    const xcb_keysym_t keysym = keysym_for_vk(vk);
    std::optional<xcb_keycode_t> code;
    if (const auto codes = km->codes_of(keysym); !codes.empty()) code = codes.front();
    if (!code && keysym) code = held_spare(keysym);
    if (!code && keysym) code = spare_for(keysym, *km);
    if (!code) {
      result.error = w::ERROR_INVALID_PARAMETER;
      break;
    }
    fake_key(*code, !(in.flags & w::KEYEVENTF_KEYUP));
    ++result.inserted;
  }
  sync(rq_);  // the server has every event when this returns
  drain(rq_);
  schedule_spare_restore();
  return result;
}

}  // namespace kestavion_platform::real
