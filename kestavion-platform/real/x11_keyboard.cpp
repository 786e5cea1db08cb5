// The keyboard of the X11 desktop: the key map, passive grabs for hotkeys, the key state, and typing
// through XTest.
//
// Typing a character the key map lacks maps it to an unused key code first. A client reads the
// changed map only when it handles the mapping change, which may be well after our key events have
// reached it; a code mapped back at once would type nothing there. So a temporary mapping stays: a
// code is given another symbol only when the server has had its last press for kSpareHold, and is
// mapped back to nothing once unused for kSpareRestore (never while a typing runs).
//
// Keys go out only while the user holds no modifier: a held Ctrl, Alt or Super would turn every
// typed character, and the paste's Ctrl+V, into another shortcut. Typing waits for held modifiers
// up to kKeyWait and gives up after that, before the first key or, when one goes down meanwhile,
// between two characters. Before the first key it also waits a moment for the other keys (the
// chord's own key, say).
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
constexpr auto kKeyWait = 3s;       // for held modifiers
constexpr auto kOtherKeyWait = 1s;  // for other held keys, before the first key
constexpr auto kKeyPoll = 10ms;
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

constexpr xcb_keysym_t kModifierSyms[] = {XK_Shift_L,   XK_Shift_R,          XK_Control_L,        XK_Control_R,
                                          XK_Alt_L,     XK_Alt_R,            XK_Meta_L,           XK_Meta_R,
                                          XK_Super_L,   XK_Super_R,          XK_Hyper_L,          XK_Hyper_R,
                                          XK_Mode_switch, XK_ISO_Level3_Shift, XK_ISO_Level5_Shift};

bool is_modifier_sym(xcb_keysym_t keysym) {
  return std::find(std::begin(kModifierSyms), std::end(kModifierSyms), keysym) != std::end(kModifierSyms);
}

std::vector<TypingStep> steps_of(const std::vector<KeyInput>& inputs) {
  std::vector<TypingStep> steps;
  steps.reserve(inputs.size());
  char16_t high = 0;
  bool after_cr = false;
  for (const auto& in : inputs) {
    TypingStep step;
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
          if (!skip) step = TypingStep{TypingStep::Char, *c, 0, true};
        }
      }
    } else if (!(in.flags & w::KEYEVENTF_SCANCODE) && in.vk != 0) {
      std::uint32_t vk = in.vk;
      if (in.flags & w::KEYEVENTF_EXTENDEDKEY) {
        if (vk == w::VK_SHIFT) vk = w::VK_RSHIFT;
        if (vk == w::VK_CONTROL) vk = w::VK_RCONTROL;
        if (vk == w::VK_MENU) vk = w::VK_RMENU;
      }
      step = TypingStep{TypingStep::Key, 0, vk, !(in.flags & w::KEYEVENTF_KEYUP)};
    }
    steps.push_back(step);
  }
  return steps;
}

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
  for (unsigned code = km->min; code <= km->max; ++code) {
    for (unsigned level = 0; level < std::min(km->per, 4u); ++level) {
      if (is_modifier_sym(km->at(static_cast<xcb_keycode_t>(code), level))) {
        km->modifier_keys.push_back(static_cast<xcb_keycode_t>(code));
        break;
      }
    }
  }
  if (const auto shift = km->codes_of(XK_Shift_L); !shift.empty()) km->shift_key = shift.front();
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

bool X11Desktop::wait_keys_up(const Keymap& km, bool any_key, const std::vector<xcb_keycode_t>& own) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto state = take(xcb_query_keymap_reply(rq_, xcb_query_keymap(rq_), nullptr));
    if (!state) return true;  // the connection is gone: nothing reaches the desktop anyway
    const auto down = [&](xcb_keycode_t code) {
      return (state->keys[code / 8] & (1u << (code % 8))) != 0 && std::find(own.begin(), own.end(), code) == own.end();
    };
    const bool modifier = std::any_of(km.modifier_keys.begin(), km.modifier_keys.end(), down);
    bool other = false;
    for (unsigned code = km.min; any_key && !other && code <= km.max; ++code) other = down(static_cast<xcb_keycode_t>(code));
    const auto waited = std::chrono::steady_clock::now() - started;
    const auto waited_ms = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    // Another key still down makes no shortcut of what is typed: it is waited for only a moment
    // (it may be stuck).
    if (!modifier && (!other || waited >= kOtherKeyWait)) {
      if (waited >= 100ms) host_.log(LogLevel::Info, "typing waited for the user's keys", {{"waited_ms", waited_ms}});
      return true;
    }
    if (waited >= kKeyWait) {
      host_.log(LogLevel::Warn, "modifier keys are still held down: nothing more is typed, it would reach the target as shortcuts",
                {{"waited_ms", waited_ms}});
      return false;
    }
    std::this_thread::sleep_for(kKeyPoll);
  }
}

// ---- typing ---------------------------------------------------------------------------------

void X11Desktop::fake_key(xcb_keycode_t code, bool down) {
  xcb_test_fake_input(rq_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

void X11Desktop::find_spares_locked(const Keymap& km) {
  if (spares_found_) return;
  spares_found_ = true;
  // From the top: low codes are the ones keyboards use.
  for (unsigned code = km.max; code >= km.min && spares_.size() < kMaxSpares; --code) {
    if (km.unmapped(static_cast<xcb_keycode_t>(code))) spares_.push_back(Spare{static_cast<xcb_keycode_t>(code)});
  }
  if (spares_.empty()) host_.log(LogLevel::Warn, "the keyboard map has no unused key code: characters it lacks cannot be typed", {});
}

bool X11Desktop::is_spare(xcb_keycode_t code) {
  std::lock_guard lock(spare_m_);
  return std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.code == code; });
}

std::optional<xcb_keycode_t> X11Desktop::held_spare(xcb_keysym_t keysym) {
  std::lock_guard lock(spare_m_);
  for (auto& s : spares_) {
    if (s.keysym == keysym) {
      s.last_used = std::chrono::steady_clock::now();
      s.unsent = true;
      return s.code;
    }
  }
  return std::nullopt;
}

// Presses that have reached the server count from now on.
void X11Desktop::spares_sent_locked() {
  const auto now = std::chrono::steady_clock::now();
  for (auto& s : spares_) {
    if (!s.unsent) continue;
    s.unsent = false;
    s.last_used = now;
  }
}

std::optional<xcb_keycode_t> X11Desktop::spare_for(xcb_keysym_t keysym, const Keymap& km) {
  std::unique_lock lock(spare_m_);
  find_spares_locked(km);
  for (;;) {
    if (closed_) return std::nullopt;
    // A code that a new layout has taken in the meantime is no longer ours to use.
    std::erase_if(spares_, [&](const Spare& s) { return s.keysym == 0 && !km.unmapped(s.code); });
    if (spares_.empty()) return std::nullopt;
    auto oldest = std::min_element(spares_.begin(), spares_.end(), [](const Spare& a, const Spare& b) {
      if ((a.keysym == 0) != (b.keysym == 0)) return a.keysym == 0;
      return a.last_used < b.last_used;
    });
    if (oldest->keysym != 0 && oldest->unsent) {
      // Its presses may still wait in our output buffer: remapped now, the server would deliver
      // them together with the new symbol. The hold counts once the server has them.
      sync(rq_);
      drain(rq_);
      spares_sent_locked();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (oldest->keysym == 0 || oldest->last_used + kSpareHold <= now) {
      const xcb_keysym_t syms[2] = {keysym, keysym};
      xcb_change_keyboard_mapping(rq_, 1, oldest->code, 2, syms);
      oldest->keysym = keysym;
      oldest->last_used = now;
      oldest->unsent = true;
      forget_keymap();
      return oldest->code;
    }
    spare_cv_.wait_until(lock, oldest->last_used + kSpareHold);
  }
}

bool X11Desktop::begin_typing() {
  std::lock_guard lock(spare_m_);
  if (closed_) return false;
  typing_ = true;
  return true;
}

void X11Desktop::end_typing() {
  std::lock_guard lock(spare_m_);
  typing_ = false;
  spares_sent_locked();  // the typing ends with a round trip
  if (std::any_of(spares_.begin(), spares_.end(), [](const Spare& s) { return s.keysym != 0; }) &&
      !spare_restorer_.joinable()) {
    spare_restorer_ = std::thread([this] { spare_restore_loop(); });
  }
  spare_cv_.notify_all();
}

void X11Desktop::spare_restore_loop() {
  pthread_setname_np(pthread_self(), "kv-x11-keys");
  std::unique_lock lock(spare_m_);
  while (!stopping_ && !closed_) {
    if (typing_) {
      spare_cv_.wait(lock);  // a code the typing looked up stays mapped until it ends
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    bool changed = false;
    for (auto& s : spares_) {
      if (s.keysym == 0) continue;
      if (s.last_used + kSpareRestore <= now) {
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
    if (next) {
      spare_cv_.wait_until(lock, *next);
    } else {
      spare_cv_.wait(lock);
    }
  }
}

void X11Desktop::close() {
  std::lock_guard lock(spare_m_);
  if (closed_) return;
  closed_ = true;
  spare_cv_.notify_all();
  if (xcb_connection_has_error(rq_)) return;
  bool changed = false;
  for (auto& s : spares_) {
    if (s.keysym == 0) continue;
    const xcb_keysym_t none[2] = {0, 0};
    xcb_change_keyboard_mapping(rq_, 1, s.code, 2, none);
    s.keysym = 0;
    changed = true;
  }
  if (!changed) return;
  sync(rq_);  // the server has the map back before the process goes
  drain(rq_);
  forget_keymap();
}

std::optional<X11Desktop::Stroke> X11Desktop::stroke_for(xcb_keysym_t keysym, const Keymap& km, unsigned group,
                                                         bool caps_lock) {
  auto place = km.find(keysym, group);
  // A spare code's symbol in the map may be one it has given up since: spare codes go by their list.
  if (!place || is_spare(place->code)) return std::nullopt;
  const unsigned base = group * 2 + 1 < km.per ? group * 2 : 0;
  bool shifted = place->level == 1;
  if (caps_lock && case_pair(km, place->code, base)) shifted = !shifted;
  if (shifted && km.shift_key == 0) return std::nullopt;
  return Stroke{place->code, shifted};
}

bool X11Desktop::typable(char32_t c, const Keymap& km, unsigned group, bool caps_lock) {
  const xcb_keysym_t keysym = keysym_for_char(c);
  if (keysym == 0 || stroke_for(keysym, km, group, caps_lock)) return true;
  std::lock_guard lock(spare_m_);
  if (std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.keysym == keysym; })) return true;
  find_spares_locked(km);
  return !closed_ && std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) {
    return s.keysym != 0 || km.unmapped(s.code);
  });
}

bool X11Desktop::type_char(char32_t c, const Keymap& km, unsigned group, bool caps_lock) {
  const xcb_keysym_t keysym = keysym_for_char(c);
  if (keysym == 0) return true;  // other control characters type nothing
  if (auto code = held_spare(keysym)) {
    fake_key(*code, true);
    fake_key(*code, false);
    return true;
  }
  if (auto stroke = stroke_for(keysym, km, group, caps_lock)) {
    if (stroke->shifted) fake_key(km.shift_key, true);
    fake_key(stroke->code, true);
    fake_key(stroke->code, false);
    if (stroke->shifted) fake_key(km.shift_key, false);
    return true;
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
  if (!begin_typing()) return {0, w::ERROR_ACCESS_DENIED};  // closed: the process is ending
  const auto steps = steps_of(inputs);
  SendResult result = send_steps(steps);
  sync(rq_);  // the server has every event when this returns
  drain(rq_);
  end_typing();
  return result;
}

SendResult X11Desktop::send_steps(const std::vector<TypingStep>& steps) {
  const auto count = static_cast<std::uint32_t>(steps.size());
  if (std::all_of(steps.begin(), steps.end(), [](const TypingStep& s) { return s.kind == TypingStep::Nothing; })) {
    return {count, 0};
  }
  // The chord that started this may still be held: the first key waits until its keys are up.
  if (!wait_keys_up(*keymap(), true, {})) return {0, w::ERROR_TIMEOUT};
  const auto km = keymap();  // read after the wait, while no spare code is given back
  unsigned group = 0;
  bool caps_lock = false;
  if (auto pointer = take(xcb_query_pointer_reply(rq_, xcb_query_pointer(rq_, root_), nullptr))) {
    group = (pointer->mask >> 13) & 3u;  // the keyboard group, as the core protocol reports it
    caps_lock = (pointer->mask & XCB_MOD_MASK_LOCK) != 0;
  }
  // A character the key map lacks while no key code is free: the whole text is refused, not half of it.
  for (const auto& step : steps) {
    if (step.kind == TypingStep::Char && !typable(step.c, *km, group, caps_lock)) return {0, w::ERROR_NOT_SUPPORTED};
  }

  SendResult result;
  std::vector<xcb_keycode_t> own;  // virtual keys this call holds down
  for (const auto& step : steps) {
    if (step.kind == TypingStep::Char) {
      if (!wait_keys_up(*km, false, {})) {
        result.error = w::ERROR_TIMEOUT;
        break;
      }
      if (!type_char(step.c, *km, group, caps_lock)) {
        result.error = w::ERROR_NOT_SUPPORTED;  // the key map lacks it and has no unused key code
        break;
      }
    } else if (step.kind == TypingStep::Key) {
      const xcb_keysym_t keysym = keysym_for_vk(step.vk);
      std::optional<xcb_keycode_t> code;
      if (const auto codes = km->codes_of(keysym); !codes.empty()) code = codes.front();
      if (!code && keysym) code = held_spare(keysym);
      if (!code && keysym) code = spare_for(keysym, *km);
      if (!code) {
        result.error = w::ERROR_INVALID_PARAMETER;
        break;
      }
      if (step.down && !wait_keys_up(*km, false, own)) {
        result.error = w::ERROR_TIMEOUT;
        break;
      }
      fake_key(*code, step.down);
      if (step.down) own.push_back(*code);
      else std::erase(own, *code);
    }
    ++result.inserted;
  }
  for (const auto code : own) {
    if (result.error) fake_key(code, false);  // a cut-off sequence leaves no key of ours down
  }
  return result;
}

}  // namespace kestavion_platform::real
