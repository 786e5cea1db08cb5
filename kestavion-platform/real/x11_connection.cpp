// The X11 desktop's connections, extensions, atoms and event thread.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>

#include "x11_desktop.hpp"

namespace kestavion_platform::real {

namespace {

// The 0 asks the server to create a name it does not know yet, so XCB_ATOM_NONE comes back only
// when the request itself fails. Each call waits for one round trip.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto reply = take(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The returned data belongs to xcb's cache for the connection and must not be freed.
const xcb_query_extension_reply_t* extension(xcb_connection_t* c, xcb_extension_t* ext) {
  const auto* data = xcb_get_extension_data(c, ext);
  return data && data->present ? data : nullptr;
}

}  // namespace

// When connect fails, the half-built object is destroyed here, so the destructor has to cope with
// connections, descriptor and thread that were never set up.
std::unique_ptr<X11Desktop> X11Desktop::open(Host& host, std::string& error) {
  std::unique_ptr<X11Desktop> desktop(new X11Desktop(host));
  if (!desktop->connect(error)) return nullptr;
  return desktop;
}

bool X11Desktop::connect(std::string& error) {
  int screen_number = 0;
  ev_ = xcb_connect(nullptr, &screen_number);
  // xcb_connect reports failure through the connection object rather than a null pointer, and even
  // a failed one has to be passed to xcb_disconnect.
  if (xcb_connection_has_error(ev_)) {
    error = "cannot connect to the X server (DISPLAY)";
    return false;
  }
  rq_ = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(rq_)) {
    error = "cannot open a second connection to the X server";
    return false;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(ev_));
  // A display such as ":0.1" gives screen number 1, so the iterator takes one step; rem reaches 0
  // if the list ends first.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    error = "the X server has no such screen";
    return false;
  }
  root_ = it.data->root;
  // Without BIG-REQUESTS a request holds 256 KiB; the property transfer leaves room for its header.
  max_property_bytes_ = xcb_get_maximum_request_length(ev_) * 4 - 64;

  // XTEST is the one extension whose absence fails the connection; for the others a flag is left
  // false and the desktop goes on without them.
  if (!extension(rq_, &xcb_test_id)) {
    error = "the X server lacks the XTEST extension";
    return false;
  }
  if (const auto* xi = extension(ev_, &xcb_input_id)) {
    auto version = take(xcb_input_xi_query_version_reply(ev_, xcb_input_xi_query_version(ev_, 2, 2), nullptr));
    has_xi2_ = version && version->major_version >= 2;
    // XInput 2 events arrive as generic events marked with this opcode, which handle compares.
    xi_opcode_ = xi->major_opcode;
  }
  if (const auto* xfixes = extension(ev_, &xcb_xfixes_id)) {
    auto version = take(xcb_xfixes_query_version_reply(ev_, xcb_xfixes_query_version(ev_, 5, 0), nullptr));
    has_xfixes_ = version && version->major_version >= 1;
    xfixes_event_ = xfixes->first_event;
  }
  if (extension(rq_, &xcb_randr_id)) {
    auto version = take(xcb_randr_query_version_reply(rq_, xcb_randr_query_version(rq_, 1, 5), nullptr));
    // Version 1.4 fails this test, while 1.5 and 2.0 pass.
    has_randr15_ = version && (version->major_version > 1 || version->minor_version >= 5);
  }
  if (!has_xi2_) {
    host_.log(LogLevel::Warn, "the X server lacks XInput 2: key releases are noticed by polling", {});
  }

  atoms_.clipboard = intern(rq_, "CLIPBOARD");
  atoms_.targets = intern(rq_, "TARGETS");
  atoms_.utf8_string = intern(rq_, "UTF8_STRING");
  atoms_.text = intern(rq_, "TEXT");
  atoms_.text_plain_utf8 = intern(rq_, "text/plain;charset=utf-8");
  atoms_.timestamp = intern(rq_, "TIMESTAMP");
  atoms_.incr = intern(rq_, "INCR");
  atoms_.net_active_window = intern(rq_, "_NET_ACTIVE_WINDOW");
  atoms_.net_wm_pid = intern(rq_, "_NET_WM_PID");
  atoms_.net_wm_name = intern(rq_, "_NET_WM_NAME");
  atoms_.wm_state = intern(rq_, "WM_STATE");
  atoms_.net_wm_state = intern(rq_, "_NET_WM_STATE");
  atoms_.net_wm_state_hidden = intern(rq_, "_NET_WM_STATE_HIDDEN");
  atoms_.wm_change_state = intern(rq_, "WM_CHANGE_STATE");
  atoms_.net_workarea = intern(rq_, "_NET_WORKAREA");
  atoms_.net_current_desktop = intern(rq_, "_NET_CURRENT_DESKTOP");
  atoms_.transfer = intern(rq_, "KESTAVION_TRANSFER");

  // The last byte is kept out of the call, so the name stays terminated even if it was cut off.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) hostname_ = host;

  // The window that owns the clipboard and receives conversions: unmapped, input only.
  own_ = xcb_generate_id(ev_);
  // Increments of a long clipboard text are announced only as property changes on this window, so
  // on_transfer_property depends on this mask.
  const std::uint32_t own_events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(ev_, XCB_COPY_FROM_PARENT, own_, root_, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &own_events);
  const char title[] = "Kestavion";
  xcb_change_property(ev_, XCB_PROP_MODE_REPLACE, own_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1, title);
  const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  xcb_change_property(ev_, XCB_PROP_MODE_REPLACE, own_, atoms_.net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
  const std::uint32_t root_events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(ev_, root_, XCB_CW_EVENT_MASK, &root_events);
  // With XFixes, changes of owner between other clients are reported too; without it,
  // on_selection_clear advances the sequence number when we lose the selection.
  if (has_xfixes_) {
    xcb_xfixes_select_selection_input(ev_, own_, atoms_.clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  }
  sync(ev_);

  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    error = "eventfd failed";
    return false;
  }
  // The thread starts last because it reads the connection, atoms, flags and wake descriptor set
  // above without a lock.
  events_ = std::thread([this] { event_loop(); });
  return true;
}

X11Desktop::~X11Desktop() {
  if (rq_) close();
  // The flag must be set before the wake: otherwise the loop could consume the wake, still see
  // false and sleep in poll for good.
  stopping_ = true;
  if (events_.joinable()) {
    wake_event_thread();
    events_.join();
  }
  {
    std::lock_guard lock(spare_m_);
    spare_cv_.notify_all();
  }
  if (spare_restorer_.joinable()) spare_restorer_.join();
  // The descriptor and connections are released only after both threads have been joined, since
  // the event loop uses them until it returns.
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (rq_) xcb_disconnect(rq_);
  if (ev_) xcb_disconnect(ev_);
}

// Wakes add up in the eventfd counter until the loop reads it, so several may merge into one pass.
// Callers need this after waiting for a reply on ev_: that wait may have moved events from the
// socket into xcb's queue, where poll cannot see them.
void X11Desktop::wake_event_thread() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(wake_fd_, &one, sizeof one);
}

// The server handles a connection's requests in order, so once this reply arrives, everything sent
// earlier on the same connection has been processed.
void X11Desktop::sync(xcb_connection_t* c) {
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// Errors of requests whose replies nobody waits for end up as events on the request connection.
void X11Desktop::drain(xcb_connection_t* c) {
  while (auto* e = xcb_poll_for_queued_event(c)) std::free(e);
}

void X11Desktop::event_loop() {
  pthread_setname_np(pthread_self(), "kv-x11");
  pollfd fds[2] = {{xcb_get_file_descriptor(ev_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stopping_) {
    // The queue is emptied before sleeping, because events already read from the socket no longer
    // make it readable.
    while (auto* e = xcb_poll_for_event(ev_)) {
      handle(e);
      std::free(e);
    }
    // A null event means either an empty queue or a broken connection; this tells them apart.
    if (xcb_connection_has_error(ev_)) {
      {
        std::lock_guard lock(clip_m_);
        // No further event can complete a conversion, so a waiting clipboard_text is released.
        transfer_.done = true;
        clip_cv_.notify_all();
      }
      if (!stopping_) host_.display_lost();
      return;
    }
    // Handlers may leave requests in xcb's output buffer; unflushed, they could sit there for as
    // long as poll sleeps.
    xcb_flush(ev_);
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading resets the counter to 0; otherwise poll would return at once on every pass.
      [[maybe_unused]] const auto got = read(wake_fd_, &count, sizeof count);
    }
  }
}

void X11Desktop::handle(xcb_generic_event_t* event) {
  // The top bit marks events sent by another client with SendEvent, as selection answers are: 0x9F
  // becomes 31, XCB_SELECTION_NOTIFY.
  const std::uint8_t type = event->response_type & 0x7F;
  switch (type) {
    case 0: return;  // an error of a request nobody checks (a window that has gone)
    case XCB_KEY_PRESS: on_key_press(*reinterpret_cast<xcb_key_press_event_t*>(event)); return;
    case XCB_KEY_RELEASE: {
      const auto& e = *reinterpret_cast<xcb_key_release_event_t*>(event);
      held_.erase(e.detail);
      last_release_code_ = e.detail;
      last_release_time_ = e.time;
      return;
    }
    case XCB_PROPERTY_NOTIFY: {
      const auto& e = *reinterpret_cast<xcb_property_notify_event_t*>(event);
      // Deletions are reported as property changes too. Without the state check, our own deleting
      // reads would lead to another read, whose empty result would be taken for the end of the
      // text.
      if (e.window == root_) on_root_property(e.atom);
      else if (e.window == own_ && e.atom == atoms_.transfer && e.state == XCB_PROPERTY_NEW_VALUE) on_transfer_property();
      return;
    }
    case XCB_MAPPING_NOTIFY: on_mapping_notify(*reinterpret_cast<xcb_mapping_notify_event_t*>(event)); return;
    case XCB_SELECTION_REQUEST: serve_selection(*reinterpret_cast<xcb_selection_request_event_t*>(event)); return;
    case XCB_SELECTION_CLEAR: on_selection_clear(); return;
    case XCB_SELECTION_NOTIFY: on_selection_notify(*reinterpret_cast<xcb_selection_notify_event_t*>(event)); return;
    case XCB_GE_GENERIC: {
      const auto& ge = *reinterpret_cast<xcb_ge_generic_event_t*>(event);
      if (ge.extension == xi_opcode_ && (ge.event_type == XCB_INPUT_RAW_KEY_PRESS || ge.event_type == XCB_INPUT_RAW_KEY_RELEASE)) {
        host_.key_input();
      }
      return;
    }
    default: break;
  }
  // The server assigns extension event numbers at run time, so this one cannot be a case label.
  if (has_xfixes_ && type == xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
    const auto& e = *reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
    // Our own writes count when they are made; the notification of another owner counts here.
    if (e.selection == atoms_.clipboard && e.owner != own_) {
      std::lock_guard lock(clip_m_);
      ++sequence_;
    }
  }
}

// Window managers may rewrite the property with the same value, so only a real change is passed
// on. The lock is released before the host is called, so the callback does not run with active_m_
// held.
void X11Desktop::on_root_property(xcb_atom_t atom) {
  if (atom != atoms_.net_active_window) return;
  const std::uint64_t active = active_window();
  {
    std::lock_guard lock(active_m_);
    if (active == last_active_) return;
    last_active_ = active;
  }
  active_cv_.notify_all();
  host_.foreground_changed(active, active ? window_pid(active) : 0);
}

// The length is asked for in 4-byte units, rounded up: 5 bytes become 2 units, so up to 8 may come
// back. A property that does not exist yields an empty result with type and format 0, not nullopt,
// which means the request failed.
std::optional<Property> X11Desktop::property(xcb_window_t window, xcb_atom_t atom, xcb_atom_t type,
                                             std::uint32_t max_bytes) {
  auto reply = take(xcb_get_property_reply(rq_, xcb_get_property(rq_, 0, window, atom, type, 0, (max_bytes + 3) / 4), nullptr));
  if (!reply) return std::nullopt;
  Property p;
  p.type = reply->type;
  p.format = reply->format;
  const int length = xcb_get_property_value_length(reply.get());
  if (length > 0) p.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply.get())), static_cast<std::size_t>(length));
  p.truncated = reply->bytes_after > 0;
  return p;
}

std::optional<std::uint32_t> X11Desktop::cardinal(xcb_window_t window, xcb_atom_t atom, xcb_atom_t type) {
  auto p = property(window, atom, type, 4);
  // A missing property or one of another type arrives without bytes and is rejected here; of a
  // longer list only the first value is read.
  if (!p || p->format != 32 || p->bytes.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  std::memcpy(&value, p->bytes.data(), 4);
  return value;
}

}  // namespace kestavion_platform::real
