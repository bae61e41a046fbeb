// The set-up sequence: run once on the main thread when the event loop is
// ready and the main window exists. Its steps run in a fixed order; the
// first step that fails stops the sequence, and its error ends the process.
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"
#include "state/context.h"

namespace tavrin {

struct SetupStep {
  std::string_view name;
  Status (*run)(Context& ctx);
};

// The nine steps in their order.
std::span<const SetupStep> setup_steps();

// Runs `steps` in order; the first error is returned with the step's name.
Status run_setup(Context& ctx, std::span<const SetupStep> steps);

// Step 8: starts the pending ticker, which lives as long as the process.
Status start_pending_ticker(Context& ctx);

}  // namespace tavrin
