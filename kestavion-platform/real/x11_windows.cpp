// Windows of the X11 desktop (the window manager's active window, titles, process ids, activation),
// monitors with their DPI, and the pointer.
#include <xcb/randr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "untrusted_text.hpp"
#include "x11_desktop.hpp"

namespace kestavion_platform::real {

namespace {

constexpr std::uint32_t kTitleBytes = 4096;
constexpr std::size_t kTitleUnits = 1024;
constexpr std::uint32_t kIconicState = 3;  // ICCCM WM_STATE
constexpr auto kActivationWait = std::chrono::milliseconds(250);

// Splits a property value into 32-bit items. A value of another format gives an empty list, so
// callers test empty() before front(). Bytes past the last whole item are dropped: 10 bytes give 2
// items.
std::vector<std::uint32_t> words(const Property& p) {
  std::vector<std::uint32_t> out;
  if (p.format != 32 || p.bytes.size() < 4) return out;  // an empty list has no data to copy
  out.resize(p.bytes.size() / 4);
  std::memcpy(out.data(), p.bytes.data(), out.size() * 4);
  return out;
}

// Another program's values, whatever they are, kept within the coordinates a Rect holds.
std::int32_t coordinate(std::int64_t value) {
  // Callers add in 64 bits and narrow here: 2147483600 + 1920 is held at 2147483647 instead of
  // wrapping to a negative edge.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

Rect intersect(const Rect& a, const Rect& b) {
  Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  if (r.left >= r.right || r.top >= r.bottom) return a;
  return r;
}

// "Xft.dpi:\t120" among the X resources: the scaling the desktop asks for.
std::optional<std::uint32_t> xft_dpi(std::string_view resources) {
  constexpr std::string_view key = "Xft.dpi:";
  std::size_t at = 0;
  while (at < resources.size()) {
    const std::size_t end = std::min(resources.find('\n', at), resources.size());
    const std::string_view line = resources.substr(at, end - at);
    if (line.starts_with(key)) {
      const std::string value(line.substr(key.size()));
      char* rest = nullptr;
      const double dpi = std::strtod(value.c_str(), &rest);
      // The first matching line decides, even when its value is unusable. 119.6 becomes 120; text
      // without a number, NaN and values outside 48 to 480 give nullopt, and monitors() then stays
      // at 96.
      if (rest != value.c_str() && dpi >= 48 && dpi <= 480) return static_cast<std::uint32_t>(std::lround(dpi));
      return std::nullopt;
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// Returns 0 when no window is active. An empty property from the window manager is a final answer;
// the focus is consulted just when the property is missing or of another type.
std::uint64_t X11Desktop::active_window() {
  if (auto p = property(root_, atoms_.net_active_window, XCB_ATOM_WINDOW, 4); p && p->type == XCB_ATOM_WINDOW) {
    const auto w = words(*p);
    return w.empty() ? 0 : w.front();
  }
  // No EWMH window manager: the top-level window that has the keyboard focus.
  auto focus = take(xcb_get_input_focus_reply(rq_, xcb_get_input_focus(rq_), nullptr));
  if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return 0;
  return top_level_of(focus->focus);
}

// Climbs parent by parent, one round trip each, until the parent is the root. The root itself, a
// window that vanishes on the way and a chain deeper than 32 steps give XCB_NONE.
xcb_window_t X11Desktop::top_level_of(xcb_window_t window) {
  for (int depth = 0; depth < 32 && window != XCB_NONE && window != root_; ++depth) {
    auto tree = take(xcb_query_tree_reply(rq_, xcb_query_tree(rq_, window), nullptr));
    if (!tree) return XCB_NONE;
    if (tree->parent == root_) return window;
    window = tree->parent;
  }
  return XCB_NONE;
}

bool X11Desktop::window_exists(std::uint64_t window) {
  auto attributes = take(xcb_get_window_attributes_reply(rq_, xcb_get_window_attributes(rq_, static_cast<xcb_window_t>(window)), nullptr));
  return attributes != nullptr;
}

bool X11Desktop::window_visible(std::uint64_t window) {
  auto attributes = take(xcb_get_window_attributes_reply(rq_, xcb_get_window_attributes(rq_, static_cast<xcb_window_t>(window)), nullptr));
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

bool X11Desktop::window_iconic(std::uint64_t window) {
  const auto w = static_cast<xcb_window_t>(window);
  // WM_STATE holds the state in its first item. Any state but iconic falls through to the EWMH
  // list, where a hidden entry counts as iconic too.
  if (auto state = property(w, atoms_.wm_state, atoms_.wm_state, 8)) {
    const auto values = words(*state);
    if (!values.empty() && values.front() == kIconicState) return true;
  }
  if (auto states = property(w, atoms_.net_wm_state, XCB_ATOM_ATOM, 1024)) {
    const auto values = words(*states);
    return std::find(values.begin(), values.end(), atoms_.net_wm_state_hidden) != values.end();
  }
  return false;
}

namespace {

xcb_client_message_event_t client_message(xcb_window_t window, xcb_atom_t type, std::initializer_list<std::uint32_t> data) {
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = window;
  m.type = type;
  std::size_t i = 0;
  // data32 has room for five items, so data must not be longer; items not given stay zero from the
  // initialisation above.
  for (auto v : data) m.data.data32[i++] = v;
  return m;
}

}  // namespace

void X11Desktop::show_window(std::uint64_t window, bool restore) {
  const auto w = static_cast<xcb_window_t>(window);
  if (restore) {
    xcb_map_window(rq_, w);  // the window manager takes it out of the iconic state
  } else {
    // ICCCM has a client ask for the iconic state with a message to the root window. The two
    // substructure masks make the server pass it to the window manager, which selects those
    // events.
    const auto m = client_message(w, atoms_.wm_change_state, {kIconicState});
    xcb_send_event(rq_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&m));
  }
  xcb_flush(rq_);
}

void X11Desktop::raise_window(std::uint64_t window) {
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(rq_, static_cast<xcb_window_t>(window), XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_flush(rq_);
}

// Returns false just for a window that does not exist. After that it returns true even when the
// window manager has not brought the window forward within kActivationWait, so true means asked
// for, not achieved.
bool X11Desktop::activate_window(std::uint64_t window) {
  const auto w = static_cast<xcb_window_t>(window);
  if (!window_exists(window)) return false;
  if (active_window() == window) return true;
  // Source indication 2 (a pager): window managers honour it without focus-stealing rules.
  const auto m = client_message(w, atoms_.net_active_window, {2, XCB_CURRENT_TIME, 0});
  xcb_send_event(rq_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&m));
  const auto ewmh = property(root_, atoms_.net_active_window, XCB_ATOM_WINDOW, 4);
  // Without a usable property no EWMH window manager is there to act on the message, so focus and
  // stacking are set directly.
  if (!ewmh || ewmh->type != XCB_ATOM_WINDOW) {
    xcb_set_input_focus(rq_, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
    raise_window(window);
  }
  sync(rq_);
  drain(rq_);
  // As on Windows, the window is in front when this returns (as far as the window manager lets it
  // within a moment): callers look at the foreground window right afterwards.
  std::unique_lock lock(active_m_);
  // The predicate is tested before the first wait, so a change that has already arrived returns at
  // once. last_active_ is read under active_m_.
  active_cv_.wait_for(lock, kActivationWait, [&] { return last_active_ == window; });
  return true;
}

// Returns 0 when the process cannot be named: no id, an id of 0, or a window from another machine.
// A window that does not state its machine is taken as local.
std::uint32_t X11Desktop::window_pid(std::uint64_t window) {
  const auto w = static_cast<xcb_window_t>(window);
  const auto pid = cardinal(w, atoms_.net_wm_pid, XCB_ATOM_CARDINAL);
  if (!pid || *pid == 0) return 0;
  // A process id names a process on the client's machine only.
  if (auto machine = property(w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 256); machine && !machine->bytes.empty()) {
    std::string name = machine->bytes;
    while (!name.empty() && name.back() == '\0') name.pop_back();
    if (name != hostname_) return 0;
  }
  return *pid;
}

std::optional<std::u16string> X11Desktop::window_title(std::uint64_t window) {
  const auto w = static_cast<xcb_window_t>(window);
  auto utf8 = property(w, atoms_.net_wm_name, atoms_.utf8_string, kTitleBytes);
  if (!utf8) return std::nullopt;  // no such window
  // A window without the UTF-8 title still gives a reply, but of another type, and the older
  // WM_NAME is tried next.
  if (utf8->type == atoms_.utf8_string) return untrusted_utf8(utf8->bytes, kTitleUnits);
  auto name = property(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kTitleBytes);
  if (!name) return std::nullopt;
  if (name->type == atoms_.utf8_string) return untrusted_utf8(name->bytes, kTitleUnits);
  // STRING is Latin-1; of COMPOUND_TEXT this keeps the ASCII part right.
  return untrusted_latin1(name->bytes, kTitleUnits);
}

std::optional<Rect> X11Desktop::window_rect(std::uint64_t window) {
  const auto w = static_cast<xcb_window_t>(window);
  auto geometry = take(xcb_get_geometry_reply(rq_, xcb_get_geometry(rq_, w), nullptr));
  if (!geometry) return std::nullopt;
  // The geometry's own x and y are relative to the parent, often a window manager's frame, so the
  // corner is translated to root coordinates. Right and bottom are exclusive: x 100 and width 800
  // give 100 to 900.
  auto at = take(xcb_translate_coordinates_reply(rq_, xcb_translate_coordinates(rq_, w, root_, 0, 0), nullptr));
  if (!at) return std::nullopt;
  return Rect{at->dst_x, at->dst_y, at->dst_x + geometry->width, at->dst_y + geometry->height};
}

std::vector<Monitor> X11Desktop::monitors() {
  std::uint32_t dpi = 96;
  if (auto resources = property(root_, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 64 * 1024)) {
    if (auto scaled = xft_dpi(resources->bytes)) dpi = *scaled;
  }
  std::optional<Rect> work;
  if (auto areas = property(root_, atoms_.net_workarea, XCB_ATOM_CARDINAL, 4 * 4 * 64)) {
    const auto values = words(*areas);
    const std::uint32_t desktop = cardinal(root_, atoms_.net_current_desktop, XCB_ATOM_CARDINAL).value_or(0);
    // Each desktop has four values, so desktop 1 uses items 4 to 7. A list too short for the
    // current desktop leaves work unset, and monitors then use their full rectangle.
    const std::size_t at = static_cast<std::size_t>(desktop) * 4;
    if (at + 3 < values.size()) {
      // CARDINAL values: x and y as the signed numbers they stand for, width and height unsigned.
      const std::int64_t x = static_cast<std::int32_t>(values[at]);
      const std::int64_t y = static_cast<std::int32_t>(values[at + 1]);
      work = Rect{coordinate(x), coordinate(y), coordinate(x + values[at + 2]), coordinate(y + values[at + 3])};
    }
  }

  std::vector<Monitor> out;
  if (has_randr15_) {
    if (auto reply = take(xcb_randr_get_monitors_reply(rq_, xcb_randr_get_monitors(rq_, root_, 1), nullptr))) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        const auto& m = *it.data;
        Monitor mon;
        mon.rect = Rect{m.x, m.y, m.x + m.width, m.y + m.height};
        mon.work = work ? intersect(mon.rect, *work) : mon.rect;
        mon.dpi = dpi;
        // Physical density: 3840 pixels over 600 mm give 162.56, rounded to 163. Projectors and
        // virtual outputs may report 0 mm, which would divide by zero.
        mon.raw_dpi = m.width_in_millimeters > 0
                          ? static_cast<std::uint32_t>(std::lround(m.width * 25.4 / m.width_in_millimeters))
                          : 96;
        mon.primary = m.primary != 0;
        out.push_back(mon);
      }
    }
  }
  if (out.empty()) {
    if (auto geometry = take(xcb_get_geometry_reply(rq_, xcb_get_geometry(rq_, root_), nullptr))) {
      Monitor mon;
      mon.rect = Rect{0, 0, geometry->width, geometry->height};
      mon.work = work ? intersect(mon.rect, *work) : mon.rect;
      mon.dpi = mon.raw_dpi = dpi;
      out.push_back(mon);
    }
  }
  // A non-empty list leaves here with a primary monitor, since RandR may mark none.
  if (!out.empty() && std::none_of(out.begin(), out.end(), [](const Monitor& m) { return m.primary; })) {
    out.front().primary = true;
  }
  drain(rq_);
  return out;
}

std::optional<std::pair<std::int32_t, std::int32_t>> X11Desktop::cursor() {
  auto pointer = take(xcb_query_pointer_reply(rq_, xcb_query_pointer(rq_, root_), nullptr));
  if (!pointer || !pointer->same_screen) return std::nullopt;
  return std::pair<std::int32_t, std::int32_t>{pointer->root_x, pointer->root_y};
}

}  // namespace kestavion_platform::real
