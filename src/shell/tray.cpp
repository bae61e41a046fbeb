/*
 * Builds the tray icon and turns menu choices and icon clicks into window calls. create checks the
 * application's icon, then hands the tray callbacks that lead to on_menu and on_icon; both hold
 * `ctx` by reference, so it must outlive them. menu_items supplies the labels for create and
 * set_language with the same ids in either language, which on_menu relies on.
 */
#include "shell/tray.h"

#include <string>

#include "base/log_text.h"
#include "bridge/names.h"
#include "shell/windows.h"
#include "state/fatal.h"

namespace tavrin::tray {

std::vector<platform::TrayMenuItem> menu_items(std::string_view lang) {
  if (lang == "en")
    return {{"tray_show", "Open ТАВРИН"}, {"tray_history", "History"}, {"tray_quit", "Quit"}};
  return {{"tray_show", "Открыть ТАВРИН"}, {"tray_history", "История"}, {"tray_quit", "Выход"}};
}

Status set_language(Context& ctx, std::string_view lang) {
  // Checked here because menu_items gives Russian labels for anything but `en`.
  if (lang != "ru" && lang != "en")
    return Err("invalid language '" + log_text::excerpt(lang) + "'");
  return ctx.tray.set_labels(menu_items(lang));
}

Status create(Context& ctx) {
  const auto& icon = ctx.app.config().default_window_icon;
  // Four bytes per pixel: 32 by 32 needs 4096. The cast widens before the product.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
    fatal("the application has no default window icon");
  platform::TrayOptions options;
  options.id = "main";
  options.icon = icon;
  options.icon_as_template = true;
  options.items = menu_items("ru");
  options.menu_on_left_click = false;
  options.on_menu = [&ctx](std::string_view id) { on_menu(ctx, id); };
  options.on_icon = [&ctx](const platform::TrayIconEvent& e) { on_icon(ctx, e); };
  return ctx.tray.create(std::move(options));
}

void on_menu(Context& ctx, std::string_view item_id) {
  if (item_id == "tray_show") {
    windows::bring_main_to_front(ctx);
  } else if (item_id == "tray_history") {
    windows::bring_main_to_front(ctx);
    (void)ctx.app.emit(bridge::event("open-history-panel"), "null");  // a failed emit is dropped
  } else if (item_id == "tray_quit") {
    windows::quit_app(ctx);
  }
}

void on_icon(Context& ctx, const platform::TrayIconEvent& event) {
  using E = platform::TrayIconEvent;
  // Only the release counts, or one click would toggle the window twice.
  if (event.kind == E::Kind::kClick && event.button == E::Button::kLeft &&
      event.state == E::ButtonState::kUp)
    windows::toggle_main_window(ctx);
}

}  // namespace tavrin::tray
