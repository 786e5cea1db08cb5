// The tray icon as state, and the clicks and menu choices that reach its handlers.
#include <fmt/format.h>

#include <set>

#include "core.hpp"

namespace kestavion_shell::detail {

namespace {

std::string_view button_name(MouseButton b) {
  switch (b) {
    case MouseButton::Left: return "left";
    case MouseButton::Right: return "right";
    case MouseButton::Middle: return "middle";
  }
  // A value outside the three names is logged as the left button. This affects the log only:
  // tray_click compares the enum itself.
  return "left";
}

}  // namespace

// The checks sit in a lambda so that every outcome, refusal or success, passes the one log_request
// below. Nothing is assigned until all of them hold, so a refused config leaves an earlier icon as
// it was.
std::expected<void, ShellError> Core::create_tray(TrayConfig cfg) {
  auto result = [&]() -> std::expected<void, ShellError> {
    if (auto f = take_failure("tray", "create")) return std::unexpected(ShellError{*f});
    if (cfg.id.empty()) return std::unexpected(ShellError{"a tray icon needs an id"});
    std::set<std::string> ids;
    for (const auto& item : cfg.menu) {
      // insert answers false for an id already seen. Ids must be unique because tray_menu takes
      // the first item that matches.
      if (item.id.empty() || !ids.insert(item.id).second) {
        return std::unexpected(ShellError{fmt::format("tray menu item id '{}' is empty or repeated", item.id)});
      }
    }
    // Four bytes per pixel, so a 16 by 16 icon needs exactly 1024 bytes. The product is formed in
    // size_t.
    if (cfg.icon && (cfg.icon->width == 0 || cfg.icon->rgba.size() != std::size_t{cfg.icon->width} * cfg.icon->height * 4)) {
      return std::unexpected(ShellError{"invalid tray icon image"});
    }
    tray = TrayRecord{std::move(cfg), false};
    present_tray();
    return {};
  }();
  log_request("tray", "create", Json::object(), result);
  return result;
}

std::optional<TrayState> Core::tray_state() const {
  if (!tray) return std::nullopt;
  const auto& c = tray->config;
  return TrayState{c.id, c.icon.has_value(), c.tooltip, c.menu, c.menu_on_left_click, tray->menu_open};
}

std::expected<void, ShellError> Core::tray_click(const TrayIconEvent& event) {
  if (!tray) return std::unexpected(ShellError{"there is no tray icon"});
  const bool click = event.kind == TrayIconEvent::Kind::Click;
  log_request("tray", "icon_event",
              Json{{"kind", click ? "click" : "other"}, {"button", button_name(event.button)},
                   {"state", event.state == ButtonState::Up ? "up" : "down"}},
              {});
  // The menu opens on a right click, and on a left click unless switched off.
  if (click && event.state == ButtonState::Up &&
      (event.button == MouseButton::Right || (event.button == MouseButton::Left && tray->config.menu_on_left_click))) {
    // Set before the handler runs, so a handler that asks for tray_state already sees the menu
    // open.
    tray->menu_open = true;
  }
  // The handler is copied out first, so it outlives the call even if it replaces the tray record.
  // It gets every event, not just those that open the menu.
  if (auto handler = tray->config.on_icon) handler(*facade, event);
  return {};
}

std::expected<void, ShellError> Core::tray_menu(const std::string& item_id) {
  if (!tray) return std::unexpected(ShellError{"there is no tray icon"});
  const auto& menu = tray->config.menu;
  auto it = std::find_if(menu.begin(), menu.end(), [&](const TrayMenuItem& m) { return m.id == item_id; });
  std::expected<void, ShellError> result;
  if (it == menu.end()) result = std::unexpected(ShellError{fmt::format("no tray menu item '{}'", item_id)});
  else if (!it->enabled) result = std::unexpected(ShellError{fmt::format("tray menu item '{}' is disabled", item_id)});
  // Logged before the early return, so refused choices appear too. A refusal leaves menu_open
  // unchanged and calls no handler.
  log_request("tray", "menu_event", Json{{"id", item_id}}, result);
  if (!result) return result;
  tray->menu_open = false;
  if (auto handler = tray->config.on_menu) handler(*facade, item_id);
  return {};
}

}  // namespace kestavion_shell::detail
