#pragma once
// The X11 desktop behind the Win32-shaped calls, on two connections to the X server:
//   - the event connection: passive key grabs, XInput 2 raw key events, the root window's property
//     changes (the active window), the CLIPBOARD selection with its window, and XFixes selection
//     notifications. Only the event thread reads its events; other threads may send requests on
//     it (grabs, selection ownership) and then wake the event thread, whose poll would otherwise
//     miss events that their replies queued.
//   - the request connection: everything else (queries, XTest, the keyboard map), from any thread.
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "real_api.hpp"

namespace kestavion_platform::real {

// Owns a reply (or error) that libxcb allocated.
template <class T>
std::unique_ptr<T, decltype(&std::free)> take(T* reply) {
  return {reply, &std::free};
}

struct Atoms {
  xcb_atom_t clipboard = 0;
  xcb_atom_t targets = 0;
  xcb_atom_t utf8_string = 0;
  xcb_atom_t text = 0;
  xcb_atom_t text_plain_utf8 = 0;
  xcb_atom_t timestamp = 0;
  xcb_atom_t incr = 0;
  xcb_atom_t net_active_window = 0;
  xcb_atom_t net_wm_pid = 0;
  xcb_atom_t net_wm_name = 0;
  xcb_atom_t wm_state = 0;
  xcb_atom_t net_wm_state = 0;
  xcb_atom_t net_wm_state_hidden = 0;
  xcb_atom_t wm_change_state = 0;
  xcb_atom_t net_workarea = 0;
  xcb_atom_t net_current_desktop = 0;
  xcb_atom_t transfer = 0;  // our property for selection transfers
};

// The core keyboard map and the modifier bits of Alt, Super, Num Lock and Scroll Lock.
struct Keymap {
  xcb_keycode_t min = 0;
  xcb_keycode_t max = 0;
  unsigned per = 0;  // key symbols per key code
  std::vector<xcb_keysym_t> syms;
  std::uint16_t alt = 0;
  std::uint16_t super = 0;
  std::uint16_t num_lock = 0;
  std::uint16_t scroll_lock = 0;
  std::vector<xcb_keycode_t> modifier_keys;  // the keys of Shift, Ctrl, Alt, Super, AltGr and the like
  xcb_keycode_t shift_key = 0;               // 0: none

  xcb_keysym_t at(xcb_keycode_t code, unsigned level) const;
  bool unmapped(xcb_keycode_t code) const;
  // Key codes with the symbol on the first two levels of any group.
  std::vector<xcb_keycode_t> codes_of(xcb_keysym_t keysym) const;
  // Where the symbol is typed in the group (0-based): the code and the level (0, or 1 with Shift).
  struct Place {
    xcb_keycode_t code = 0;
    unsigned level = 0;
  };
  std::optional<Place> find(xcb_keysym_t keysym, unsigned group) const;
};

// One SendInput event as typing sees it: a character (typed at its key-down), a virtual key going
// down or up, or nothing (a character's key-up, the first half of a surrogate pair, the LF of CR LF,
// other inputs).
struct TypingStep {
  enum Kind { Nothing, Char, Key } kind = Nothing;
  char32_t c = 0;
  std::uint32_t vk = 0;
  bool down = false;
};

// A property's value, as read.
struct Property {
  xcb_atom_t type = 0;
  std::uint8_t format = 0;
  std::string bytes;
  bool truncated = false;
};

class X11Desktop final : public Desktop {
 public:
  static std::unique_ptr<X11Desktop> open(Host& host, std::string& error);
  ~X11Desktop() override;

  std::expected<std::uint64_t, std::uint32_t> grab(std::uint32_t modifiers, std::uint32_t vk) override;
  void ungrab(std::uint64_t grab) override;
  bool watch_keys(bool on) override;
  bool key_down(std::uint32_t vk) override;
  SendResult send_input(const std::vector<KeyInput>& inputs) override;
  void close() override;

  std::uint64_t active_window() override;
  bool window_exists(std::uint64_t window) override;
  bool window_visible(std::uint64_t window) override;
  bool window_iconic(std::uint64_t window) override;
  void show_window(std::uint64_t window, bool restore) override;
  void raise_window(std::uint64_t window) override;
  bool activate_window(std::uint64_t window) override;
  std::uint32_t window_pid(std::uint64_t window) override;
  std::optional<std::u16string> window_title(std::uint64_t window) override;
  std::optional<Rect> window_rect(std::uint64_t window) override;
  std::vector<Monitor> monitors() override;
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor() override;

  std::uint32_t clipboard_take(std::optional<std::u16string> text) override;
  bool clipboard_has_text() override;
  std::optional<std::u16string> clipboard_text() override;
  std::uint32_t clipboard_sequence() override;

 private:
  // A chord's passive grabs: each key code of its key with its modifiers and every lock combination.
  struct Grab {
    std::uint32_t vk = 0;
    std::uint32_t modifiers = 0;  // MOD_*
    std::uint16_t x_modifiers = 0;
    std::vector<xcb_keycode_t> codes;
    std::vector<std::uint16_t> locks;
    bool operator==(const Grab&) const = default;
  };

  // A temporary mapping of an unused key code to a symbol the keyboard map lacks.
  struct Spare {
    xcb_keycode_t code = 0;
    xcb_keysym_t keysym = 0;  // 0: free
    std::chrono::steady_clock::time_point last_used{};
    bool unsent = false;  // pressed since the last round trip: the server may not have the presses yet
  };

  // An outstanding conversion of the CLIPBOARD selection to us.
  struct Transfer {
    bool active = false;
    bool done = false;
    bool incremental = false;
    xcb_atom_t target = 0;
    std::optional<std::string> bytes;
  };

  X11Desktop(Host& host) : host_(host) {}
  bool connect(std::string& error);

  // Event thread.
  void event_loop();
  void handle(xcb_generic_event_t* event);
  void on_key_press(const xcb_key_press_event_t& e);
  void on_root_property(xcb_atom_t atom);
  void on_mapping_notify(const xcb_mapping_notify_event_t& e);
  void serve_selection(const xcb_selection_request_event_t& e);
  void on_selection_clear();
  void on_selection_notify(const xcb_selection_notify_event_t& e);
  void on_transfer_property();
  void wake_event_thread();

  // Helpers on the request connection.
  std::optional<Property> property(xcb_window_t window, xcb_atom_t atom, xcb_atom_t type, std::uint32_t max_bytes);
  std::optional<std::uint32_t> cardinal(xcb_window_t window, xcb_atom_t atom, xcb_atom_t type);
  xcb_window_t top_level_of(xcb_window_t window);
  std::uint32_t pid_of_focus();
  void sync(xcb_connection_t* c);
  void drain(xcb_connection_t* c);

  // Keyboard.
  std::shared_ptr<const Keymap> keymap();
  void forget_keymap();
  // The grabs a chord needs with this key map; none when no modifier key carries Alt or Super.
  std::optional<Grab> grab_for(const Keymap& km, std::uint32_t modifiers, std::uint32_t vk) const;
  bool apply_grab(const Grab& g, bool check);  // false: another client holds the chord
  void release_grab(const Grab& g);
  // Waits until no modifier key is down (with `any_key` also no other key, for a moment), not
  // counting the keys this typing holds itself; false when a modifier is still down after the wait.
  bool wait_keys_up(const Keymap& km, bool any_key, const std::vector<xcb_keycode_t>& own);
  // Where a character is typed on the key map: its key, and whether Shift goes with it.
  struct Stroke {
    xcb_keycode_t code = 0;
    bool shifted = false;
  };
  std::optional<Stroke> stroke_for(xcb_keysym_t keysym, const Keymap& km, unsigned group, bool caps_lock);
  bool typable(char32_t c, const Keymap& km, unsigned group, bool caps_lock);
  void find_spares_locked(const Keymap& km);
  bool is_spare(xcb_keycode_t code);
  std::optional<xcb_keycode_t> held_spare(xcb_keysym_t keysym);
  std::optional<xcb_keycode_t> spare_for(xcb_keysym_t keysym, const Keymap& km);
  void spares_sent_locked();
  bool type_char(char32_t c, const Keymap& km, unsigned group, bool caps_lock);
  SendResult send_steps(const std::vector<TypingStep>& steps);
  bool begin_typing();
  void end_typing();
  void spare_restore_loop();
  void fake_key(xcb_keycode_t code, bool down);

  Host& host_;
  xcb_connection_t* ev_ = nullptr;
  xcb_connection_t* rq_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t own_ = 0;  // unmapped window of the event connection
  Atoms atoms_;
  std::uint8_t xi_opcode_ = 0;
  std::uint8_t xfixes_event_ = 0;
  bool has_xi2_ = false;
  bool has_xfixes_ = false;
  bool has_randr15_ = false;
  int wake_fd_ = -1;
  std::uint32_t max_property_bytes_ = 0;
  std::string hostname_;
  std::atomic<bool> stopping_{false};
  std::thread events_;

  std::mutex keymap_m_;
  std::shared_ptr<const Keymap> keymap_;  // none: read again

  std::mutex grabs_m_;
  std::map<std::uint64_t, Grab> grabs_;
  std::uint64_t next_grab_ = 1;
  bool watching_keys_ = false;

  // Event thread only.
  std::set<xcb_keycode_t> held_;
  xcb_keycode_t last_release_code_ = 0;
  xcb_timestamp_t last_release_time_ = 0;

  // The active window as the event thread last saw it change.
  std::mutex active_m_;
  std::condition_variable active_cv_;
  std::uint64_t last_active_ = ~std::uint64_t{0};

  // Typing: one SendInput at a time; the spare codes and their restore. No spare code is given back
  // while a typing runs, and none is borrowed once the desktop is closed.
  std::mutex typing_m_;
  std::mutex spare_m_;
  std::condition_variable spare_cv_;
  std::vector<Spare> spares_;
  bool spares_found_ = false;
  bool typing_ = false;
  bool closed_ = false;
  std::thread spare_restorer_;

  // The clipboard.
  std::mutex clip_m_;
  std::condition_variable clip_cv_;
  bool owned_ = false;
  std::optional<std::string> content_;  // UTF-8, while owned; none: owned but empty
  std::uint32_t sequence_ = 1;
  std::mutex transfer_m_;  // one conversion at a time
  Transfer transfer_;      // guarded by clip_m_
};

}  // namespace kestavion_platform::real
