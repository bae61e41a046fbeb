// The page's held recordings and the answer to a quit that would lose them.
#include "commands/answer.h"
#include "commands/commands.h"
#include "shell/held.h"
#include "shell/windows.h"

namespace tavrin::commands {

Answer pending_hold(Context& ctx, std::string id, std::vector<uint8_t> wav, std::string style) {
  return answer::done(held::hold(ctx, std::move(id), std::move(style), std::move(wav)));
}

Answer pending_unhold(Context& ctx, std::string id) {
  held::unhold(ctx, id);
  return answer::null();
}

Answer quit_anyway(Context& ctx) {
  windows::quit_anyway(ctx);
  return answer::null();
}

}  // namespace tavrin::commands
