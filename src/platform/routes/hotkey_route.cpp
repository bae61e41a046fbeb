/*
 * Forwards one hotkey interface to either of two backends, the desktop's or a grab made on demand.
 * on_grab_ picks the one that serves, and grabbed_ remembers what must be unregistered from the
 * grab. Successful desktop registrations switch back through release_grab; fall_back switches to
 * the grab.
 */
#include "platform/routes/hotkey_route.h"

#include <utility>

namespace tavrin::platform {

HotkeyRoute::HotkeyRoute(std::shared_ptr<GlobalHotkeys> desktop,
                         std::function<std::shared_ptr<GlobalHotkeys>()> make_grab)
    : desktop_(std::move(desktop)), make_grab_(std::move(make_grab)) {}

void HotkeyRoute::set_handler(HotkeyHandler handler) {
  handler_ = std::move(handler);
  desktop_->set_handler(handler_);
  if (grab_) grab_->set_handler(handler_);
}

Status HotkeyRoute::register_combination(const Combination& combination) {
  // A refusal returns before release_grab, so a grab that serves now keeps serving.
  if (auto ok = desktop_->register_combination(combination); !ok) return ok;
  release_grab();
  return {};
}

void HotkeyRoute::register_async(const Combination& combination, BindHandler done) {
  // Weak, so a pending answer does not keep the route alive. `done` is called even if the route
  // has gone, and after the release, so it already sees on_grab() false.
  std::weak_ptr<HotkeyRoute> weak = weak_from_this();
  desktop_->register_async(combination, [weak, done = std::move(done)](BindResult result) {
    if (auto self = weak.lock(); self && result.outcome == BindOutcome::kBound)
      self->release_grab();
    done(std::move(result));
  });
}

void HotkeyRoute::bind_again_if_lost() {
  if (!on_grab_) desktop_->bind_again_if_lost();
}

void HotkeyRoute::release_grab() {
  if (grabbed_) (void)grab_->unregister_combination(*grabbed_);  // the desktop serves now
  grabbed_.reset();
  on_grab_ = false;
}

Status HotkeyRoute::unregister_combination(const Combination& combination) {
  if (!on_grab_) return desktop_->unregister_combination(combination);
  if (auto ok = grab_->unregister_combination(combination); !ok) return ok;
  // Forgotten here so that a later release_grab or fall_back does not unregister it again.
  grabbed_.reset();
  return {};
}

BindRefusal HotkeyRoute::last_refusal() const { return desktop_->last_refusal(); }

bool HotkeyRoute::ignore_presses(bool ignore) {
  return !on_grab_ && desktop_->ignore_presses(ignore);
}

Status HotkeyRoute::fall_back(const Combination& combination) {
  if (!grab_) {
    grab_ = make_grab_();
    // set_handler reaches only a grab that exists, so a new one is given the stored handler here.
    grab_->set_handler(handler_);
  }
  if (grabbed_) (void)grab_->unregister_combination(*grabbed_);
  grabbed_.reset();
  if (auto ok = grab_->register_combination(combination); !ok) return ok;
  grabbed_ = combination;
  on_grab_ = true;
  return {};
}

}  // namespace tavrin::platform
