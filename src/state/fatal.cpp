/*
 * Ends the process through _Exit, so no atexit handlers or static destructors run.
 */
#include "state/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace tavrin {

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(kFatalStatus);
}

}  // namespace tavrin
