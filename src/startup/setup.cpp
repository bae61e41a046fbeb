/*
 * Keeps the start-up steps as a constant table and runs them one after another against one
 * Context. The runner takes its steps as a span, so it depends on no particular table. The
 * ticker's start is itself a table entry.
 */
#include "startup/setup.h"

#include <array>

#include "commands/commands.h"
#include "shell/deep_link.h"
#include "shell/hotkey.h"
#include "shell/pending_ticker.h"
#include "shell/rescue.h"
#include "shell/tray.h"
#include "shell/windows.h"
#include "state/fatal.h"

namespace tavrin {
namespace {

// The size is fixed at 9: a tenth entry does not compile, while a removed one leaves a null `run`
// at the end that run_setup would call.
constexpr std::array<SetupStep, 9> kSteps{{
    {"move the stored session into the keyring", commands::move_session_to_keyring},
    {"recover an orphaned live recording", rescue::recover_at_start},
    {"listen for sign-in links", deep_link::listen},
    {"log the accessibility trust state", commands::log_accessibility_trust},
    {"register the stored hotkey", hotkey::register_stored},
    {"create the overlay window", windows::create_overlay},
    {"create the chip window", windows::create_chip},
    {"start the pending ticker", start_pending_ticker},
    {"create the tray icon", tray::create},
}};

}  // namespace

std::span<const SetupStep> setup_steps() { return kSteps; }

Status run_setup(Context& ctx, std::span<const SetupStep> steps) {
  for (const auto& step : steps) {
    // Steps already done are not undone. A tray error "x" comes back as "create the tray icon: x".
    if (auto ok = step.run(ctx); !ok) return Err(std::string(step.name) + ": " + ok.error());
  }
  return {};
}

Status start_pending_ticker(Context& ctx) {
#ifdef TAVRIN_TEST_PENDING_TICK_SEC
  // Test builds only (CMake option TAVRIN_TEST_PENDING_TICK_SEC).
  constexpr std::chrono::seconds period{TAVRIN_TEST_PENDING_TICK_SEC};
#else
  constexpr std::chrono::seconds period = kPendingTickPeriod;
#endif
  auto ticker = PendingTicker::start(ctx.app, period);
  // Ends the process here, so this error never gets the step name run_setup adds.
  if (!ticker) fatal(ticker.error());
  // Runs until the process ends; nobody waits for it.
  (void)ticker->release();
  return {};
}

}  // namespace tavrin
