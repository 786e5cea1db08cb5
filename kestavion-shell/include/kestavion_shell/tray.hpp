#pragma once
// The tray icon as state: id, icon, tooltip, menu and its two handlers.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestavion_shell/icon.hpp"

namespace kestavion_shell {

class Shell;

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;  // Click and DoubleClick
  ButtonState state = ButtonState::Up;     // Click
};

struct TrayConfig {
  std::string id;
  std::optional<Icon> icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
  std::function<void(Shell&, const std::string& item_id)> on_menu;
  std::function<void(Shell&, const TrayIconEvent&)> on_icon;
};

struct TrayState {
  std::string id;
  bool has_icon = false;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
  bool menu_open = false;  // the menu was opened by a click and no item chosen since
};

}  // namespace kestavion_shell
