// Shell commands: the global hotkey, the overlay and chip windows, and the
// tray menu's language.
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/log_text.h"
#include "commands/answer.h"
#include "commands/commands.h"
#include "platform/global_hotkey.h"
#include "platform/routes/hotkey_route.h"
#include "records/env.h"
#include "settings/settings.h"
#include "shell/hotkey.h"
#include "shell/tray.h"
#include "shell/windows.h"
#include "state/app_state.h"

namespace tavrin::commands {

Answer get_hotkey(Context& ctx) { return answer::text(settings::load(ctx.records).hotkey); }

namespace {

using platform::BindOutcome;
using platform::BindResult;

// How a command that may finish after it returns answers: through the
// deferred reply where the platform gives one (what the command returns is
// then dropped), else the answer must come before the command returns, as
// every backend that binds at once gives it.
class Finish {
 public:
  explicit Finish(const std::function<platform::DeferredReply()>& answer_later)
      : deferred_(static_cast<bool>(answer_later)) {
    if (deferred_)
      reply_ = answer_later();
    else
      reply_ = [slot = slot_](Answer answer) { *slot = std::move(answer); };
  }
  const platform::DeferredReply& reply() const { return reply_; }
  Answer returned(std::string_view command) {
    if (deferred_) return answer::null();  // dropped: the reply answers
    if (!*slot_)
      return Err(std::string(command) + ": the desktop answers later, and this caller cannot wait");
    return std::move(**slot_);
  }

 private:
  bool deferred_;
  std::shared_ptr<std::optional<Answer>> slot_ = std::make_shared<std::optional<Answer>>();
  platform::DeferredReply reply_;
};

// Registers `c` again the way it was served: through the X11 grab where the
// grab stands in for the desktop, else as any registration.
void register_again(Context& ctx, platform::GlobalHotkeys& hotkeys, const platform::Combination& c,
                    bool on_grab, std::function<void(Status)> done) {
  auto* route = ctx.hotkey_route;
  if (on_grab && route != nullptr) return done(route->fall_back(c));
  hotkeys.register_async(c, [done = std::move(done)](BindResult result) {
    if (result.outcome == BindOutcome::kBound) return done({});
    done(Err(std::move(result.error)));
  });
}

// "taken" (bound nowhere: the X11 grab refused it too), "refused",
// "dismissed", "unanswered", "failed", "unsupported" (the X11 grab is the
// session's only path) or null.
std::string refusal_answer(AppState& state) {
  if (*lock_or_die(state.hotkey_unbound)) return answer::text("taken");
  switch (*lock_or_die(state.hotkey_refusal)) {
    case platform::BindRefusal::kRefused:
      return answer::text("refused");
    case platform::BindRefusal::kDismissed:
      return answer::text("dismissed");
    case platform::BindRefusal::kUnanswered:
      return answer::text("unanswered");
    case platform::BindRefusal::kFailed:
      return answer::text("failed");
    case platform::BindRefusal::kNone:
      break;
  }
  return state.hotkey_x11_only ? answer::text("unsupported") : answer::null();
}

bool served_by_grab(Context& ctx) {
  auto* route = ctx.hotkey_route;
  return route != nullptr && route->on_grab();
}

}  // namespace

Answer set_hotkey(Context& ctx, std::string combo,
                  const std::function<platform::DeferredReply()>& answer_later) {
  auto* state = &ctx.state;
  auto* hotkeys = &ctx.hotkeys;

  auto combination = hotkey::parse_combination(combo);
  if (!combination)
    return Err("invalid shortcut '" + log_text::excerpt(combo) + "': " + combination.error());
  if (auto ok = hotkey::check_not_typing_key(*combination, combo); !ok)
    return Err("invalid shortcut '" + log_text::excerpt(combo) + "': " + ok.error());

  std::optional<platform::Combination> previous =
      std::exchange(*lock_or_die(state->hotkey), std::nullopt);
  const HotkeySuspension suspension =
      std::exchange(*lock_or_die(state->hotkey_suspended), HotkeySuspension::kNone);
  const bool still_registered = previous && suspension != HotkeySuspension::kReleased;
  // Where binding again would ask the user, the combination in force stays
  // bound (its presses reported again) instead of being given up.
  const bool keep = still_registered && *previous == *combination && hotkeys->ignore_presses(false);
  const bool was_on_grab = served_by_grab(ctx);
  if (still_registered && !keep) (void)hotkeys->unregister_combination(*previous);  // ignored

  const uint64_t bind = hotkey::begin_bind(*state);
  Finish finish(answer_later);
  const platform::DeferredReply reply = finish.reply();
  // The desktop may ask the user first: everything after its answer runs
  // then, on the main loop.
  hotkeys->register_async(*combination, [&ctx, state, hotkeys, bind, was_on_grab, reply, previous,
                                         combo, c = *combination](BindResult result) {
    if (!hotkey::is_latest_bind(*state, bind))
      return reply(Err("register '" + log_text::excerpt(combo) +
                       "': another shortcut was chosen meanwhile"));
    if (result.outcome != BindOutcome::kBound) {
      const std::string error = "register '" + log_text::excerpt(combo) + "': " + result.error;
      if (!previous) return reply(Err(error));
      return register_again(ctx, *hotkeys, *previous, was_on_grab,
                            [state, bind, reply, previous, error](const Status& again) {
                              if (again && hotkey::is_latest_bind(*state, bind))
                                *lock_or_die(state->hotkey) = *previous;
                              reply(Err(error));
                            });
    }
    *lock_or_die(state->hotkey) = c;
    *lock_or_die(state->hotkey_unbound) = false;
    if (!served_by_grab(ctx)) *lock_or_die(state->hotkey_refusal) = platform::BindRefusal::kNone;
    auto s = settings::load(ctx.records);
    s.hotkey = combo;
    if (auto ok = settings::save(ctx.records, s); !ok) return reply(Err(ok.error()));
    std::fprintf(stderr, "[settings] hotkey set to %s\n", log_text::escape(combo).c_str());
    reply(answer::null());
  });
  return finish.returned("set_hotkey");
}

Answer suspend_hotkey(Context& ctx) {
  auto* state = &ctx.state;
  auto* hotkeys = &ctx.hotkeys;
  if (*lock_or_die(state->hotkey_suspended) != HotkeySuspension::kNone) return answer::null();
  const std::optional<platform::Combination> current = *lock_or_die(state->hotkey);
  if (!current) return answer::null();
  if (hotkeys->ignore_presses(true)) {
    *lock_or_die(state->hotkey_suspended) = HotkeySuspension::kIgnored;
    return answer::null();
  }
  if (auto ok = hotkeys->unregister_combination(*current); !ok) return Err(ok.error());
  *lock_or_die(state->hotkey_suspended) = HotkeySuspension::kReleased;
  return answer::null();
}

Answer resume_hotkey(Context& ctx, const std::function<platform::DeferredReply()>& answer_later) {
  auto* state = &ctx.state;
  auto* hotkeys = &ctx.hotkeys;
  const HotkeySuspension suspension =
      std::exchange(*lock_or_die(state->hotkey_suspended), HotkeySuspension::kNone);
  if (suspension == HotkeySuspension::kNone) return answer::null();
  const std::optional<platform::Combination> current = *lock_or_die(state->hotkey);
  if (!current) return answer::null();
  if (suspension == HotkeySuspension::kIgnored) {
    (void)hotkeys->ignore_presses(false);
    return answer::null();
  }
  const uint64_t bind = hotkey::begin_bind(*state);
  Finish finish(answer_later);
  register_again(ctx, *hotkeys, *current, served_by_grab(ctx),
                 [state, bind, reply = finish.reply()](const Status& again) {
                   if (again) return reply(answer::null());
                   if (hotkey::is_latest_bind(*state, bind))
                     *lock_or_die(state->hotkey) = std::nullopt;
                   reply(Err("register again: " + again.error()));
                 });
  return finish.returned("resume_hotkey");
}

Answer get_hotkey_refusal(Context& ctx,
                          const std::function<platform::DeferredReply()>& answer_later) {
  auto* state = &ctx.state;
  if (!answer_later || !hotkey::start_outstanding(*state)) return refusal_answer(*state);
  // The start-up's registration still waits on the desktop: answered then.
  hotkey::after_start(*state, [state, reply = answer_later()] { reply(refusal_answer(*state)); });
  return answer::null();
}

Answer set_chip_visible(Context& ctx, bool visible) {
  return answer::done(windows::set_chip_visible(ctx, visible));
}

Answer configure_overlay(Context& ctx) { return answer::done(windows::configure_overlay(ctx)); }

Answer set_tray_language(Context& ctx, std::string lang) {
  return answer::done(tray::set_language(ctx, lang));
}

}  // namespace tavrin::commands
