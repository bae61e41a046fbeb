// The tray icon with its menu.
//
// Threads: main thread only; the handlers are called on the main thread.
// The backend is platform/gtk's; platform/fake has a scripted one.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/app.h"

namespace tavrin::platform {

struct TrayMenuItem {
  std::string id;
  std::string label;
};

struct TrayIconEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  enum class Button { kNone, kLeft, kRight, kMiddle };
  enum class ButtonState { kNone, kDown, kUp };
  Kind kind = Kind::kClick;
  Button button = Button::kNone;
  ButtonState state = ButtonState::kNone;
};

struct TrayOptions {
  std::string id;
  Image icon;
  bool icon_as_template = false;
  std::vector<TrayMenuItem> items;  // enabled, in this order
  bool menu_on_left_click = false;
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Creates the menu items, the menu and the icon; the icon lives as long
  // as the process. Error: which of them could not be created, and why.
  virtual Status create(TrayOptions options) = 0;
  // Relabels the menu's items of the same ids (others keep their labels),
  // in every form the icon takes from now on. Error: no tray was created.
  virtual Status set_labels(const std::vector<TrayMenuItem>& items) = 0;
};

}  // namespace tavrin::platform
