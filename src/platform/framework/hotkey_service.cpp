/*
 * Connects the hotkey backend to a handler that also needs the App. Building the service installs
 * a closure on the backend that adds the App to each combination and state it forwards.
 */
#include "platform/framework/hotkey_service.h"

namespace tavrin::platform {
namespace {

class HotkeyService final : public Service {
 public:
  HotkeyService(std::shared_ptr<GlobalHotkeys> hotkeys, AppHotkeyHandler handler)
      : hotkeys_(std::move(hotkeys)), handler_(std::move(handler)) {}
  std::string_view name() const override { return "global_hotkey"; }
  std::optional<int> on_build(App& app) override {
    // The closure owns a copy of the handler but only refers to the app, which must outlive it.
    hotkeys_->set_handler(
        [&app, handler = handler_](const Combination& c, HotkeyState s) { handler(app, c, s); });
    return std::nullopt;
  }

 private:
  std::shared_ptr<GlobalHotkeys> hotkeys_;
  AppHotkeyHandler handler_;
};

}  // namespace

std::unique_ptr<Service> make_hotkey_service(std::shared_ptr<GlobalHotkeys> hotkeys,
                                             AppHotkeyHandler handler) {
  return std::make_unique<HotkeyService>(std::move(hotkeys), std::move(handler));
}

}  // namespace tavrin::platform
