// The global hotkey of a session whose desktop binds shortcuts (the
// portal's GlobalShortcuts), with the X11 grab to fall back on when the
// desktop does not bind it. Registration always asks the desktop first;
// fall_back grabs through X11 instead. While the grab serves, registering
// a combination the desktop binds releases the grab; register_async does so
// when the desktop has answered.
//
// Main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/global_hotkey.h"

namespace tavrin::platform {

class HotkeyRoute final : public GlobalHotkeys, public std::enable_shared_from_this<HotkeyRoute> {
 public:
  // `make_grab` makes the X11 grab backend, once, when it is first needed.
  HotkeyRoute(std::shared_ptr<GlobalHotkeys> desktop,
              std::function<std::shared_ptr<GlobalHotkeys>()> make_grab);

  void set_handler(HotkeyHandler handler) override;
  Status register_combination(const Combination& combination) override;
  void register_async(const Combination& combination, BindHandler done) override;
  void bind_again_if_lost() override;
  Status unregister_combination(const Combination& combination) override;
  BindRefusal last_refusal() const override;
  bool ignore_presses(bool ignore) override;

  // Registers `combination` with the X11 grab; the grab serves from then on.
  Status fall_back(const Combination& combination);
  // True while the X11 grab serves the hotkey.
  bool on_grab() const { return on_grab_; }

 private:
  void release_grab();

  std::shared_ptr<GlobalHotkeys> desktop_;
  std::function<std::shared_ptr<GlobalHotkeys>()> make_grab_;
  std::shared_ptr<GlobalHotkeys> grab_;
  std::optional<Combination> grabbed_;
  HotkeyHandler handler_;
  bool on_grab_ = false;
};

}  // namespace tavrin::platform
