// What pages ask of the shell: program commands (to the invoke handler) and shell commands
// (capability-checked, then run here), the second-start hand-over and the end of the program.
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "core.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_platform/opener.hpp"
#include "kestavion_shell/bridge_args.hpp"

namespace kestavion_shell::detail {

namespace {

constexpr std::string_view kTarget = "kestavion_shell::commands";

using Outcome = std::expected<Json, std::string>;

// Turns a window call's result into what a page receives: the error as text, or JSON null where
// there is no value to report.
Outcome from(const std::expected<void, ShellError>& r) {
  if (!r) return std::unexpected(r.error().display());
  return Json(nullptr);
}

Outcome from(const std::expected<bool, ShellError>& r) {
  if (!r) return std::unexpected(r.error().display());
  return Json(*r);
}

std::string qualified(std::string_view group, std::string_view command) { return fmt::format("{}.{}", group, command); }

}  // namespace

// The handler returns true once it has taken the command and then owes the answer through
// call.reply. False, a throw or a missing handler is answered here with a rejection, so a handler
// must not have replied already in those cases.
void Core::run_invoke(Invocation call) {
  bool known = false;
  if (config.invoke_handler) {
    try {
      known = config.invoke_handler(call);
    } catch (const std::exception& e) {
      kestavion_base::log::error(kTarget, "command handler failed", {{"command", call.command}, {"error", e.what()}});
      call.reply.reject(fmt::format("command {} failed: {}", call.command, e.what()));
      return;
    }
  }
  if (!known) call.reply.reject(command_not_found_error(call.command));
}

// Runs on the main loop. The capability check comes first, so a refused command reaches none of
// the code below. Apart from the two updater commands, each branch yields an Outcome that the last
// lines turn into the reply.
void Core::run_shell_command(const std::string& label, const std::string& group, const std::string& command,
                             const Json& args, const Reply& reply, const std::weak_ptr<BridgeSession>& session) {
  auto allowed = context.capability.check(label, true, group, command);
  // One allowing capability is enough: the first own capability that permits the command clears
  // the refusal, and the rest are then not asked. If none does, the page gets the text of the
  // refusal from context.capability, as the own ones' errors are dropped.
  for (const auto& own : context.own_capabilities) {
    if (!allowed && own.check(label, true, group, command)) allowed = {};
  }
  if (!allowed) {
    kestavion_base::log::warn(kTarget, "shell command refused", {{"label", label}, {"command", qualified(group, command)}});
    reply.reject(allowed.error());
    return;
  }
  if (group == "updater" && (command == "check" || command == "download_and_install")) {
    run_updater_command(command, args, reply, session);  // answers later, from the updater's thread
    return;
  }
  const std::string name = qualified(group, command);
  // Bound to the window the request came from. The window commands read no label from the
  // arguments, so a page acts on its own window only.
  WindowHandle own(weak_from_this(), label);

  auto listen = [&](bool on) -> Outcome {
    auto event = require_string(args, "event", name);
    if (!event) return std::unexpected(event.error());
    // Checked here because listening does not pass through emit(), which does this check for the
    // two emit commands.
    if (!valid_event_name(*event)) return std::unexpected(fmt::format("invalid event name '{}'", *event));
    // Registered before the reply goes out: both travel the same queue to the network thread.
    boost::asio::post(io, [session, event = *event, on] {
      // The listener belongs to this one session, not to the window label. If the socket has
      // closed in the meantime the weak pointer is empty and nothing is registered.
      if (auto s = session.lock()) on ? s->listen(event) : s->unlisten(event);
    });
    return Json(nullptr);
  };
  auto emit_from_page = [&](bool to_one) -> Outcome {
    auto event = require_string(args, "event", name);
    if (!event) return std::unexpected(event.error());
    // An empty target makes emit() address no particular window; emit_to requires a label, and
    // emit() then rejects one that names no existing window.
    std::optional<std::string> target;
    if (to_one) {
      auto l = require_string(args, "label", name);
      if (!l) return std::unexpected(l.error());
      target = *l;
    }
    auto payload = args.contains("payload") ? args.at("payload") : Json(nullptr);
    auto r = emit(target, *event, std::move(payload));
    if (!r) return std::unexpected(r.error().display());
    return Json(nullptr);
  };

  // A command that its group does not know falls out of the branches to the "not available" error
  // at the end, just like an unknown group.
  Outcome out = [&]() -> Outcome {
    if (group == "event") {
      if (command == "listen") return listen(true);
      if (command == "unlisten") return listen(false);
      if (command == "emit") return emit_from_page(false);
      if (command == "emit_to") return emit_from_page(true);
    } else if (group == "window") {
      if (command == "show") return from(own.show());
      if (command == "hide") return from(own.hide());
      if (command == "minimize") return from(own.minimize());
      if (command == "maximize") return from(own.maximize());
      if (command == "unmaximize") return from(own.unmaximize());
      if (command == "toggle_maximize" || command == "internal_toggle_maximize") return from(own.toggle_maximize());
      if (command == "set_focus") return from(own.set_focus());
      if (command == "close") return from(own.close());
      if (command == "is_maximized") return from(own.is_maximized());
      if (command == "is_visible") return from(own.is_visible());
      if (command == "start_dragging") {
        // A window-manager move from the button the user holds on the page's title bar.
        return from(window_request(label, "start_dragging", Json::object(), [this](WindowRecord& r) {
          // Without a presenter there is no window on screen to move, and the request still counts
          // as a success.
          if (presenter) presenter->start_dragging(r.config.label);
          return std::expected<void, ShellError>{};
        }));
      }
      if (command == "is_minimized" || command == "is_focused" || command == "title") {
        // One snapshot of the window state serves all three queries; a failure to get it is passed
        // on to the page.
        auto st = own.state();
        if (!st) return std::unexpected(st.error().display());
        if (command == "title") return Json(st->title);
        return Json(command == "is_minimized" ? st->minimized : st->focused);
      }
      if (command == "set_always_on_top" || command == "set_ignore_cursor_events") {
        auto value = require_bool(args, "value", name);
        if (!value) return std::unexpected(value.error());
        return from(command == "set_always_on_top" ? own.set_always_on_top(*value) : own.set_ignore_cursor_events(*value));
      }
    } else if (group == "opener" && command == "open_url") {
      auto url = require_string(args, "url", name);
      if (!url) return std::unexpected(url.error());
      std::expected<void, ShellError> r;
      // The scope is asked before the opener, so a URL it does not allow is never passed on.
      // Refused, failed and opened URLs all reach log_request() below; only a missing or mistyped
      // argument returns earlier.
      if (!context.opener_scope.allows(*url)) {
        r = std::unexpected(ShellError{fmt::format("opening '{}' is not allowed", *url)});
      } else if (auto opened = kestavion_platform::opener::open(*url); !opened) {
        r = std::unexpected(ShellError{opened.error()});
      }
      log_request("opener", "open_url", Json{{"url", *url}}, r);
      return from(r);
    } else if (group == "process") {
      if (command == "exit") {
        auto code = optional_u32(args, "code", name);
        if (!code) return std::unexpected(code.error());
        // Answered before request_exit() tells the loop to end, so the reply is on its way before
        // shutdown begins. A missing code counts as 0.
        reply.resolve(nullptr);
        request_exit(static_cast<int>(code->value_or(0)), false);
        return Json(nullptr);
      }
      if (command == "restart") {
        reply.resolve(nullptr);
        request_exit(0, true);
        return Json(nullptr);
      }
    } else if (group == "hotkeys" && command == "pause") {
      auto paused = require_bool(args, "paused", name);
      if (!paused) return std::unexpected(paused.error());
      auto s = session.lock();
      if (!s) return Json(nullptr);  // the socket is gone, and with it any pause it held
      // The hold is filed under the session's id, the same id that page_connected() passes to
      // release_hotkey_pause() when the socket closes. A page that reloads or crashes thus cannot
      // leave the hotkeys paused.
      hold_hotkey_pause(s->id(), *paused);
      return Json(nullptr);
    } else if (group == "app") {
      if (command == "version") return Json(context.version);
      if (command == "name") return Json(context.product_name);
      if (command == "identifier") return Json(context.identifier);
      if (command == "shell_version") return Json(context.version);
    }
    return std::unexpected(fmt::format("shell command {} is not available", name));
  }();
  if (out) reply.resolve(std::move(*out));
  else reply.reject(std::move(out.error()));
}

// Runs on the main loop, where start() posts it. The second start is logged even if the program
// has set no handler for it.
void Core::second_instance(HandOver hand_over) {
  Json args = Json::array();
  for (const auto& a : hand_over.args) args.push_back(a);
  log_request("instance", "second_start", Json{{"args", args}, {"cwd", hand_over.cwd}}, {});
  if (config.on_second_instance) config.on_second_instance(*facade, hand_over.args, hand_over.cwd);
}

void Core::request_exit(int code, bool restart) {
  log_request("process", restart ? "restart" : "exit", Json{{"code", code}}, {});
  // The program's own record of why it ends (a restart after an update is otherwise silent).
  kestavion_base::log::info(kTarget, restart ? "restart requested" : "exit requested", {{"code", code}});
  // Must be set before quit(): run() reads the flag as soon as the loop has returned. This call
  // only asks for the end; shutdown and the new process follow in run().
  if (restart) restart_requested = true;
  loop.quit(code);
}

}  // namespace kestavion_shell::detail
