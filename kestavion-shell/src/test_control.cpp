// The test-control channel: window, tray and request-log state, page addresses, triggers, and the
// drivers of the virtual desktop and the virtual microphones.
#include "test_control.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "core.hpp"
#include "kestavion_base/json.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_base/utf.hpp"
#include "kestavion_platform/audio_host_driver.hpp"
#include "kestavion_platform/hotkey_pause.hpp"
#include "kestavion_platform/opener.hpp"
#include "kestavion_platform/virtual_desktop.hpp"
#include "kestavion_shell/bridge_args.hpp"
#include "kestavion_platform/installer.hpp"
#include "server.hpp"
#include "updater.hpp"

namespace kestavion_shell::detail {

namespace net = boost::asio;
using local = net::local::stream_protocol;
namespace vd = kestavion_platform::virtual_desktop;
namespace drv = kestavion_platform::audio::driver;
namespace w = kestavion_platform::win32;

namespace {

constexpr std::string_view kTarget = "kestavion_shell::test_control";
// This caps the connection's stream buffer at 1 << 20 = 1048576 bytes, the newline included. A
// longer line makes the read fail, which ends the connection without an answer.
constexpr std::size_t kMaxLine = 1 << 20;

using Result = std::expected<Json, std::string>;

// The result is an array even when no dialog is open, so a caller of native_window can loop over
// it without a null check.
Json dialogs_json(const std::vector<NativeDialogInfo>& dialogs) {
  Json out = Json::array();
  for (const auto& d : dialogs) {
    out.push_back(Json{{"title", d.title}, {"xid", d.xid}, {"modal", d.modal}, {"active", d.active},
                       {"buttons", d.buttons}, {"texts", d.texts}});
  }
  return out;
}

// Moves the value out of a helper's result, or throws its error text. The try block in
// TestControl::handle turns the throw into an error answer, so an op can read its arguments inline
// without checking each one.
template <class T>
T value_or_throw(ArgResult<T> r) {
  if (!r) throw std::runtime_error(r.error());
  return std::move(*r);
}

// Reading an op's arguments: the bridge's helpers, their errors turned into the op's error.
struct Args {
  // Both members only refer to data owned elsewhere: the parsed request, which lives in handle for
  // the whole call, and a string literal with the op's name. An Args must not be kept beyond the
  // op that built it.
  const Json& json;
  std::string_view op;
  std::string str(std::string_view k) const { return value_or_throw(require_string(json, k, op)); }
  std::optional<std::string> opt_str(std::string_view k) const { return value_or_throw(optional_string(json, k, op)); }
  // The default stands in only for an absent value; an error reported by optional_bool still
  // throws.
  bool flag(std::string_view k, bool def) const { return value_or_throw(optional_bool(json, k, op)).value_or(def); }
  std::uint64_t u64(std::string_view k) const { return value_or_throw(require_u64(json, k, op)); }
  std::optional<std::uint64_t> opt_u64(std::string_view k) const { return value_or_throw(optional_u64(json, k, op)); }
  std::int64_t i64(std::string_view k) const { return value_or_throw(require_i64(json, k, op)); }
  std::vector<std::string> strs(std::string_view k) const { return value_or_throw(require_string_list(json, k, op)); }
  double number(std::string_view k, double def) const {
    // A missing key and an explicit null both give the default, while any other value that is not
    // a number throws. Looking up a key in JSON that is not an object finds nothing, so there too
    // the default is returned.
    auto it = json.find(k);
    if (it == json.end() || it->is_null()) return def;
    if (!it->is_number()) throw std::runtime_error(invalid_args_error(op, k, invalid_type_reason(*it, "a number")));
    return it->get<double>();
  }
  std::vector<w::UINT> vks(std::string_view k) const {
    auto it = json.find(k);
    // The list is required: an absent key and a value that is not an array get the same
    // missing-key error. An empty array passes and gives an empty list.
    if (it == json.end() || !it->is_array()) throw std::runtime_error(missing_key_error(op, k));
    std::vector<w::UINT> out;
    for (const auto& v : *it) {
      // The parser stores integers without a minus sign as unsigned, so 65 passes while -1, 65.0
      // and "65" are rejected.
      if (!v.is_number_unsigned()) throw std::runtime_error(invalid_args_error(op, k, invalid_type_reason(v, "u32")));
      out.push_back(v.get<w::UINT>());
    }
    return out;
  }
};

std::string u8(const std::u16string& s) { return kestavion_base::utf::utf16_to_utf8_lossy(s); }
std::u16string u16(const std::string& s) { return kestavion_base::utf::utf8_to_utf16_lossy(s); }

Json window_json(const WindowState& s) {
  Json j{{"label", s.label},         {"title", s.title},
         {"page", s.page},           {"width", s.size.width},
         {"height", s.size.height},  {"visible", s.visible},
         {"minimized", s.minimized}, {"maximized", s.maximized},
         {"focused", s.focused},     {"always_on_top", s.always_on_top},
         {"ignore_cursor", s.ignore_cursor}, {"hwnd", s.native_handle},
         {"pages_connected", s.pages_connected}};
  // The key is present in either case, with null when the window state carries no position.
  j["position"] = s.position ? Json{{"x", s.position->x}, {"y", s.position->y}} : Json(nullptr);
  return j;
}

Json tray_json(const std::optional<TrayState>& t) {
  // No tray gives a JSON null, which the state op reports under "tray" like any other value.
  if (!t) return nullptr;
  Json menu = Json::array();
  for (const auto& m : t->menu) menu.push_back(Json{{"id", m.id}, {"text", m.text}, {"enabled", m.enabled}});
  return Json{{"id", t->id},   {"has_icon", t->has_icon},  {"tooltip", t->tooltip},
              {"menu", menu},  {"menu_on_left_click", t->menu_on_left_click}, {"menu_open", t->menu_open}};
}

// The handle goes out as a number, and ops such as desktop_close_window and desktop_received turn
// the same number back into an HWND. The rect is an array in the order left, top, right, bottom,
// the order desktop_monitors reads.
Json desktop_window_json(const vd::WindowInfo& wi) {
  return Json{{"hwnd", w::handle_value(wi.hwnd)}, {"pid", wi.pid},        {"title", u8(wi.title)},
              {"class_name", u8(wi.class_name)},   {"visible", wi.visible}, {"iconic", wi.iconic},
              {"topmost", wi.topmost},             {"ex_style", static_cast<std::uint64_t>(wi.ex_style)},
              {"rect", Json::array({wi.rect.left, wi.rect.top, wi.rect.right, wi.rect.bottom})}};
}

// An op with nothing to report calls this without a value, so its answer carries "value": null.
Result ok(Json value = nullptr) { return value; }
Result fail(std::string error) { return std::unexpected(std::move(error)); }

// Adapts the core's calls that return no value: success becomes a null value, and a ShellError
// becomes its display text.
Result unit(const std::expected<void, ShellError>& r) {
  if (!r) return fail(r.error().display());
  return ok();
}

// With no arguments this is a left click with the button state up. Button and state are checked
// and filled in for every kind, so an unknown button is an error even for "enter" or "leave".
TrayIconEvent tray_event(const Args& a) {
  TrayIconEvent e;
  const auto kind = a.opt_str("kind").value_or("click");
  const auto button = a.opt_str("button").value_or("left");
  const auto state = a.opt_str("state").value_or("up");
  if (kind == "click") e.kind = TrayIconEvent::Kind::Click;
  else if (kind == "double_click") e.kind = TrayIconEvent::Kind::DoubleClick;
  else if (kind == "enter") e.kind = TrayIconEvent::Kind::Enter;
  else if (kind == "move") e.kind = TrayIconEvent::Kind::Move;
  else if (kind == "leave") e.kind = TrayIconEvent::Kind::Leave;
  else throw std::runtime_error(fmt::format("unknown tray event kind '{}'", kind));
  if (button == "left") e.button = MouseButton::Left;
  else if (button == "right") e.button = MouseButton::Right;
  else if (button == "middle") e.button = MouseButton::Middle;
  else throw std::runtime_error(fmt::format("unknown mouse button '{}'", button));
  if (state == "up") e.state = ButtonState::Up;
  else if (state == "down") e.state = ButtonState::Down;
  else throw std::runtime_error(fmt::format("unknown button state '{}'", state));
  return e;
}

// Names match exactly and in lower case. An unknown name throws, and since mic_add calls this
// before add_device, no device is created for it.
kestavion_platform::audio::SampleFormat sample_format(const std::string& name) {
  using SF = kestavion_platform::audio::SampleFormat;
  if (name == "i16") return SF::I16;
  if (name == "u16") return SF::U16;
  if (name == "f32") return SF::F32;
  if (name == "i32") return SF::I32;
  throw std::runtime_error(fmt::format("unknown sample format '{}'", name));
}

Result mic_add(const Args& a) {
  drv::VirtualDevice dev;
  dev.name = a.str("name");
  auto src = a.json.find("source");
  // A missing source and one that is not an object are reported the same way.
  if (src == a.json.end() || !src->is_object()) return fail(missing_key_error(a.op, "source"));
  // The first key found wins, in the order tone, silence, wav, so a source holding both tone and
  // wav becomes a tone. An empty object is enough for the first two: {"tone": {}} gives 440 Hz at
  // amplitude 0.5 with seconds at -1.
  if (auto t = src->find("tone"); t != src->end()) {
    Args ta{*t, a.op};
    dev.source = drv::Tone{ta.number("frequency_hz", 440.0), static_cast<float>(ta.number("amplitude", 0.5)),
                           ta.number("seconds", -1.0)};
  } else if (auto s = src->find("silence"); s != src->end()) {
    dev.source = drv::Silence{Args{*s, a.op}.number("seconds", -1.0)};
  } else if (auto wav = src->find("wav"); wav != src->end() && wav->is_string()) {
    dev.source = drv::WavFile{wav->get<std::string>()};
  } else {
    return fail("source must hold one of tone, silence, wav");
  }
  // A device described by name and source alone gets 48000 samples per second, one channel, f32,
  // real-time pacing and no loop.
  dev.sample_rate = static_cast<std::uint32_t>(a.opt_u64("sample_rate").value_or(48000));
  dev.channels = static_cast<std::uint16_t>(a.opt_u64("channels").value_or(1));
  dev.sample_format = sample_format(a.opt_str("format").value_or("f32"));
  // Only the exact word "fast" selects Fast; every other string gives RealTime without an error.
  dev.pacing = a.opt_str("pacing").value_or("realtime") == "fast" ? drv::Pacing::Fast : drv::Pacing::RealTime;
  dev.loop = a.flag("loop", false);
  auto id = drv::add_device(std::move(dev));
  if (!id) return fail(id.error());
  // This has to follow add_device, because the id it needs exists only once the device has been
  // added.
  if (a.flag("default", false)) drv::set_default_input(*id);
  return ok(Json{{"id", *id}});
}

// The table is built on the first call and shared by later ones. Each entry takes the core and the
// whole request object, so an op's arguments sit beside "op" at the top level. An op may report an
// error by returning fail or by throwing; handle gives both the same shape.
const std::map<std::string, TestControl::Op, std::less<>>& ops() {
  static const std::map<std::string, TestControl::Op, std::less<>> table = {
      // ---- shell state
      {"ping", [](Core&, const Json&) { return ok("pong"); }},
      {"state",
       [](Core& c, const Json&) {
         Json windows = Json::array();
         for (const auto& [label, rec] : c.windows) {
           // A window for which the core returns no state is left out of the list rather than
           // reported as null.
           if (auto s = c.window_state(label)) windows.push_back(window_json(*s));
         }
         return ok(Json{{"port", c.server->port()},
                        {"windows", windows},
                        {"tray", tray_json(c.tray_state())},
                        {"hotkeys_paused", kestavion_platform::hotkey_pause::paused()}});
       }},
      {"requests", [](Core& c, const Json& j) { return ok(c.request_log_json(Args{j, "requests"}.flag("clear", false))); }},
      {"page_url",
       [](Core& c, const Json& j) {
         const auto label = Args{j, "page_url"}.str("label");
         auto url = c.page_url(label);
         // The core signals an unknown label with an empty address, which is turned into an error
         // here.
         if (url.empty()) return fail(fmt::format("no window labelled '{}'", label));
         return ok(Json{{"url", url}});
       }},
      {"page_eval",
       [](Core& c, const Json& j) -> Result {
         Args a{j, "page_eval"};
         // Only starts the script and answers with an id; the outcome is fetched by asking
         // page_eval_result with that id. This lets the op return without waiting for the page on
         // the core's loop.
         auto id = c.start_page_eval(a.str("label"), a.str("script"));
         if (!id) return fail(id.error());
         return ok(Json{{"id", *id}});
       }},
      {"page_eval_result",
       [](Core& c, const Json& j) -> Result {
         auto r = c.page_eval_result(Args{j, "page_eval_result"}.u64("id"));
         // There are three outcomes: no result yet, a script error, or a value. The first two are
         // still successful ops, so a failed script gives an outer "ok": true with "ok": false
         // inside "value"; an outer false means the request itself failed.
         if (!r) return ok(Json{{"done", false}});
         if (!*r) return ok(Json{{"done", true}, {"ok", false}, {"error", r->error()}});
         return ok(Json{{"done", true}, {"ok", true}, {"value", Json::parse(**r, nullptr, false)}});
       }},
      {"native_window",
       [](Core& c, const Json& j) -> Result {
         auto info = c.native_info(Args{j, "native_window"}.str("label"));
         if (!info) return fail(info.error());
         return ok(Json{{"built", info->built}, {"xid", info->xid}, {"loads", info->loads},
                        {"web_process_ends", info->web_process_ends}, {"failed", info->failed},
                        {"dialogs", dialogs_json(info->dialogs)}});
       }},
      {"opened",
       [](Core&, const Json&) {
         Json out = Json::array();
         for (const auto& u : kestavion_platform::opener::ScopedRecorder().opened()) out.push_back(u);
         return ok(out);
       }},
      // ---- triggers
      {"tray_click", [](Core& c, const Json& j) { return unit(c.tray_click(tray_event(Args{j, "tray_click"}))); }},
      {"tray_menu", [](Core& c, const Json& j) { return unit(c.tray_menu(Args{j, "tray_menu"}.str("id"))); }},
      {"close_request", [](Core& c, const Json& j) { return unit(c.request_close(Args{j, "close_request"}.str("label"))); }},
      {"second_start",
       [](Core& c, const Json& j) {
         Args a{j, "second_start"};
         // Hands the arguments and folder straight to the core, as a second start would deliver
         // them, without the lock file, the socket or the text joined by "|".
         c.second_instance(HandOver{a.strs("args"), a.str("cwd")});
         return ok();
       }},
      {"emit",
       [](Core& c, const Json& j) {
         Args a{j, "emit"};
         // A missing payload and an explicit null are the same to the core. The label may also be
         // left out, in which case emit receives no label.
         auto payload = j.contains("payload") ? j.at("payload") : Json(nullptr);
         return unit(c.emit(a.opt_str("label"), a.str("event"), std::move(payload)));
       }},
      {"fail",
       [](Core& c, const Json& j) {
         Args a{j, "fail"};
         // Without "error" the text is "forced failure", and without "times" the count is 1. A
         // "times" of the wrong type throws and is answered as an error.
         c.fail_next(a.str("target"), a.str("request"), a.opt_str("error").value_or("forced failure"),
                     static_cast<int>(a.json.value("times", 1)));
         return ok();
       }},
      {"clear_failures", [](Core& c, const Json&) { c.clear_failures(); return ok(); }},
      // ---- updater
      {"updater_pubkey",
       [](Core& c, const Json& j) {
         c.updater_facility().set_public_key(Args{j, "updater_pubkey"}.str("pubkey"));
         return ok();
       }},
      {"installer_starts",
       [](Core&, const Json&) {
         Json out = Json::array();
         for (const auto& s : kestavion_platform::installer::starts()) {
           out.push_back(Json{{"path", s.path.string()}, {"args", s.args}});
         }
         return ok(out);
       }},
      {"exit",
       [](Core& c, const Json& j) {
         c.request_exit(static_cast<int>(Args{j, "exit"}.i64("code")), false);
         return ok();
       }},
      // ---- virtual desktop
      {"desktop_key",
       [](Core&, const Json& j) {
         Args a{j, "desktop_key"};
         const auto vk = static_cast<w::UINT>(a.u64("vk"));
         // Unlike desktop_chord, where the action is required, a key without an action is tapped.
         const auto action = a.opt_str("action").value_or("tap");
         if (action == "down") vd::key_down(vk);
         else if (action == "up") vd::key_up(vk);
         else if (action == "tap") vd::tap(vk);
         else return fail(fmt::format("unknown key action '{}'", action));
         return ok();
       }},
      {"desktop_chord",
       [](Core&, const Json& j) {
         Args a{j, "desktop_chord"};
         const auto action = a.str("action");
         if (action == "press") vd::press_chord(a.vks("vks"));
         else if (action == "release") vd::release_chord(a.vks("vks"));
         else return fail(fmt::format("unknown chord action '{}'", action));
         return ok();
       }},
      {"desktop_type", [](Core&, const Json& j) { vd::type_text(u16(Args{j, "desktop_type"}.str("text"))); return ok(); }},
      {"desktop_open_window",
       [](Core&, const Json& j) {
         Args a{j, "desktop_open_window"};
         // The pid stays 0 unless an image path is given. The process has to be opened first,
         // since the window is created with its pid.
         w::DWORD pid = 0;
         if (auto image = a.opt_str("image_path")) pid = vd::open_process({.image_path = u16(*image)});
         const auto hwnd = vd::open_window({.pid = pid,
                                            .title = u16(a.opt_str("title").value_or("")),
                                            .class_name = u16(a.opt_str("class_name").value_or("")),
                                            .foreground = a.flag("foreground", true)});
         return ok(Json{{"hwnd", w::handle_value(hwnd)}, {"pid", pid}});
       }},
      {"desktop_close_window",
       [](Core&, const Json& j) {
         vd::close_window(w::handle_from_value<w::HWND>(Args{j, "desktop_close_window"}.u64("hwnd")));
         return ok();
       }},
      {"desktop_windows",
       [](Core&, const Json&) {
         Json out = Json::array();
         for (const auto& wi : vd::windows()) out.push_back(desktop_window_json(wi));
         return ok(out);
       }},
      {"desktop_foreground",
       [](Core&, const Json& j) {
         // With "hwnd" the op sets the foreground window, and without it the op only asks. The
         // answer is read back from the desktop afterwards, so it shows the window that is in
         // front and not merely the one requested.
         if (auto h = Args{j, "desktop_foreground"}.opt_u64("hwnd")) vd::set_foreground(w::handle_from_value<w::HWND>(*h));
         return ok(Json{{"hwnd", w::handle_value(vd::foreground())}});
       }},
      {"desktop_received",
       [](Core&, const Json& j) {
         Args a{j, "desktop_received"};
         const auto hwnd = w::handle_from_value<w::HWND>(a.u64("hwnd"));
         Json items = Json::array();
         for (const auto& it : vd::received(hwnd)) {
           const char* kind = it.kind == vd::ReceivedItem::Kind::Typed    ? "typed"
                              : it.kind == vd::ReceivedItem::Kind::Pasted ? "pasted"
                                                                          : "key";
           items.push_back(Json{{"kind", kind}, {"text", u8(it.text)}, {"vk", it.vk}, {"down", it.down}});
         }
         Json out{{"text", u8(vd::received_text(hwnd))}, {"items", items}};
         // Clearing comes after both the items and the text have been read, so the answer still
         // holds what is being cleared.
         if (a.flag("clear", false)) vd::clear_received(hwnd);
         return ok(out);
       }},
      {"desktop_clipboard",
       [](Core&, const Json& j) {
         // Setting comes before reading, so a request with "set" gets the new content back. A
         // clipboard without text answers null, which differs from an empty string.
         if (auto text = Args{j, "desktop_clipboard"}.opt_str("set")) vd::set_clipboard_text(u16(*text));
         auto text = vd::clipboard_text();
         return ok(Json{{"text", text ? Json(u8(*text)) : Json(nullptr)}});
       }},
      {"desktop_cursor",
       [](Core&, const Json& j) {
         Args a{j, "desktop_cursor"};
         // The mere presence of "x" decides: with it "y" is required as well, and without it the
         // position is passed as nullopt, even if "y" was sent.
         if (j.contains("x")) {
           vd::set_cursor_pos(w::POINT{static_cast<w::LONG>(a.i64("x")), static_cast<w::LONG>(a.i64("y"))});
         } else {
           vd::set_cursor_pos(std::nullopt);
         }
         return ok();
       }},
      {"desktop_monitors",
       [](Core&, const Json& j) {
         auto list = j.find("monitors");
         if (list == j.end() || !list->is_array()) return fail(missing_key_error("desktop_monitors", "monitors"));
         // The new list replaces the old one instead of adding to it, so an empty array leaves no
         // monitors from before. The array check comes first, so a request without a list changes
         // nothing.
         vd::clear_monitors();
         for (const auto& m : *list) {
           // The order is left, top, right, bottom, so [1920, 0, 3840, 1080] is a 1920 by 1080
           // monitor to the right of a first one of the same size. A missing entry makes at()
           // throw, which handle reports as the op's error.
           const auto r = m.at("rect");
           vd::add_monitor({.rect = {r.at(0).get<w::LONG>(), r.at(1).get<w::LONG>(), r.at(2).get<w::LONG>(), r.at(3).get<w::LONG>()},
                            .dpi = m.value("dpi", 96u),
                            .primary = m.value("primary", false)});
         }
         return ok();
       }},
      {"desktop_hotkeys",
       [](Core&, const Json&) {
         Json out = Json::array();
         for (const auto& h : vd::hotkeys()) {
           out.push_back(Json{{"id", h.id}, {"modifiers", h.modifiers}, {"vk", h.vk}, {"foreign", h.foreign}});
         }
         return ok(out);
       }},
      {"desktop_register_foreign_hotkey",
       [](Core&, const Json& j) {
         Args a{j, "desktop_register_foreign_hotkey"};
         vd::register_foreign_hotkey(static_cast<w::UINT>(a.u64("modifiers")), static_cast<w::UINT>(a.u64("vk")));
         return ok();
       }},
      {"desktop_fail",
       [](Core&, const Json& j) {
         Args a{j, "desktop_fail"};
         vd::fail(a.str("call"), static_cast<w::DWORD>(a.u64("error")), static_cast<int>(j.value("times", 1)));
         return ok();
       }},
      // ---- virtual microphones
      {"mic_add", [](Core&, const Json& j) { return mic_add(Args{j, "mic_add"}); }},
      {"mic_remove", [](Core&, const Json& j) { drv::remove_device(Args{j, "mic_remove"}.u64("id")); return ok(); }},
      {"mic_default",
       [](Core&, const Json& j) {
         // Without an id the driver receives nullopt instead of a device.
         drv::set_default_input(Args{j, "mic_default"}.opt_u64("id"));
         return ok();
       }},
      {"mic_fail",
       [](Core&, const Json& j) {
         Args a{j, "mic_fail"};
         // Each text is the error for one step of using the device; a key left out passes nullopt
         // for that step.
         drv::set_failures(a.u64("id"), drv::Failures{a.opt_str("name"), a.opt_str("default_config"),
                                                      a.opt_str("build_stream"), a.opt_str("play")});
         return ok();
       }},
      {"mic_fail_enumeration",
       [](Core&, const Json& j) {
         drv::fail_enumeration(Args{j, "mic_fail_enumeration"}.opt_str("error"));
         return ok();
       }},
      {"mic_status",
       [](Core&, const Json& j) {
         const auto id = Args{j, "mic_status"}.u64("id");
         return ok(Json{{"frames", drv::delivered_frames(id)}, {"running_streams", drv::running_streams(id)}});
       }},
  };
  return table;
}

// One client of the channel. Nothing holds a list of connections: each pending handler keeps a
// shared pointer, and when a path ends without starting another operation the last pointer goes
// and the socket closes. The reference to the core is weak, so an open client does not keep the
// shell alive.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(local::socket s, std::weak_ptr<Core> c) : socket(std::move(s)), buffer(kMaxLine), core(std::move(c)) {}

  void read() {
    net::async_read_until(socket, buffer, '\n', [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      if (ec) return;  // closed, or a line over the limit
      // n counts up to and including the newline, though the buffer may already hold bytes beyond
      // it. For {"op":"ping"} and its newline n is 14, so the line is the first 13 bytes.
      std::string line(static_cast<const char*>(self->buffer.data().data()), n - 1);
      // Removes this line alone; the start of a following request stays buffered for the next
      // read.
      self->buffer.consume(n);
      auto c = self->core.lock();
      if (!c) return;
      auto executor = self->socket.get_executor();
      // Ops touch the core's state, so they run on the core's loop and not on the socket's
      // executor. The task carries a weak pointer and locks it again, because the core may be gone
      // by the time the task runs; the connection then ends without an answer.
      c->loop.post([self, line = std::move(line), executor, weak = self->core] {
        auto core = weak.lock();
        if (!core) return;
        // The text is shared because async_write does not copy the bytes: they must stay alive
        // until the write handler has run, which its capture ensures.
        auto answer = std::make_shared<std::string>(kestavion_base::json::dump(TestControl::handle(*core, line)) + "\n");
        // Goes back to the socket's executor, so that the socket is used there and not from the
        // core's loop.
        net::post(executor, [self, answer] {
          net::async_write(self->socket, net::buffer(*answer), [self, answer](boost::system::error_code ec2, std::size_t) {
            // The next request is read only after the answer has been written. A client may send
            // several lines at once; they are handled one at a time and answered in order.
            if (!ec2) self->read();
          });
        });
      });
    });
  }

  local::socket socket;
  net::streambuf buffer;
  std::weak_ptr<Core> core;
};

}  // namespace

Json TestControl::handle(Core& core, std::string_view line) {
  // Parsing is told not to throw, so malformed text gives a discarded value, which the next check
  // answers like a request without "op".
  Json req = Json::parse(line, nullptr, false);
  if (req.is_discarded() || !req.is_object() || !req.contains("op") || !req["op"].is_string()) {
    return Json{{"ok", false}, {"error", "a request is one JSON object with a string \"op\""}};
  }
  const auto op = req["op"].get<std::string>();
  auto it = ops().find(op);
  if (it == ops().end()) return Json{{"ok", false}, {"error", fmt::format("unknown op '{}'", op)}};
  Result r;
  // Catches what the argument readers throw as well as the JSON library's own type and range
  // errors. Without it a wrong argument would throw out of the task on the core's loop.
  try {
    r = it->second(core, req);
  } catch (const std::exception& e) {
    r = std::unexpected(std::string(e.what()));
  }
  if (!r) return Json{{"ok", false}, {"error", r.error()}};
  return Json{{"ok", true}, {"value", std::move(*r)}};
}

// The acceptor is created closed. The owner calls bind first and start only after it succeeded;
// stop undoes both.
TestControl::TestControl(net::io_context& io, std::filesystem::path path) : acceptor_(io), path_(std::move(path)) {}

TestControl::~TestControl() {
  stop();
}

std::expected<void, std::string> TestControl::bind() {
  // The array in sockaddr_un must also hold a terminating zero, so the path has to be shorter than
  // the array. On Linux that is 108 bytes, which allows 107 characters.
  if (path_.string().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected(fmt::format("test control: socket path too long: {}", path_.string()));
  }
  // A socket left by an earlier run is replaced; anything else under the name is not ours to delete.
  if (struct stat st {}; ::lstat(path_.c_str(), &st) == 0) {
    // lstat looks at the name itself and does not follow links, so a symbolic link is refused even
    // when it points to a socket.
    if (!S_ISSOCK(st.st_mode)) {
      return std::unexpected(
          fmt::format("test control: {} exists and is not a socket; refusing to replace it", path_.string()));
    }
    ::unlink(path_.c_str());
  }
  boost::system::error_code ec;
  // Only this user may connect: the socket is created 0600.
  const mode_t old = ::umask(0177);
  // The file's mode comes from the umask in force during bind: 0777 without 0177 leaves 0600. The
  // umask belongs to the whole process, so the old one is put back right after bind, whether or
  // not it worked.
  acceptor_.open(local(), ec);
  if (!ec) acceptor_.bind(local::endpoint(path_.string()), ec);
  ::umask(old);
  // Set before listen, so that stop removes the file even when listen fails. After a failed bind
  // it stays false, and stop leaves whatever is at the path alone.
  if (!ec) bound_ = true;
  if (!ec) acceptor_.listen(8, ec);
  if (ec) return std::unexpected(fmt::format("test control: {}: {}", path_.string(), ec.message()));
  kestavion_base::log::info(kTarget, "test control listening", {{"path", path_.string()}});
  return {};
}

// Needs a successful bind before it. The weak pointer is copied into each connection, so the
// channel never owns the core.
void TestControl::start(std::weak_ptr<Core> core) {
  core_ = std::move(core);
  accept();
}

void TestControl::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, local::socket socket) {
    // Closing the acceptor cancels the pending accept. That error is tested first, so a cancelled
    // handler returns without touching the object.
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    // Any other error costs only that one attempt, and accepting goes on. The new connection keeps
    // itself alive through its first read.
    if (!ec) std::make_shared<Connection>(std::move(socket), core_)->read();
    accept();
  });
}

// Can be called more than once, as the destructor calls it again: the second time the acceptor is
// closed and bound_ is false, so a socket file created there since then is not removed.
// Connections already accepted are not closed here.
void TestControl::stop() {
  boost::system::error_code ignored;
  if (acceptor_.is_open()) acceptor_.close(ignored);
  if (bound_) ::unlink(path_.c_str());
  bound_ = false;
}

}  // namespace kestavion_shell::detail
