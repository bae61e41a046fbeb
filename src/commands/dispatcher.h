// The command dispatcher: the one handler on the command bridge. It knows the
// commands of the bridge's list (web/src/shared/bridge.json), decodes each
// call's named arguments in the order of the command's row, calls the
// command's owner and encodes the answer.
#pragma once

#include <string_view>
#include <vector>

#include "platform/app.h"
#include "state/context.h"

namespace tavrin {

// Main thread (the bridge delivers every call there). nullopt when the name
// is not a command; otherwise the answer's JSON text or the rejection text.
// A failed argument rejects the call before the owner runs. On the call's
// binary path byte arguments are taken from it and byte answers go through it.
platform::CommandOutcome dispatch(Context& ctx, const platform::CommandCall& call);

// The command names in table order. Any thread.
std::vector<std::string_view> command_names();

}  // namespace tavrin
