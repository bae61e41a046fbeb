#include "platform/file_mask.h"

#include <sys/stat.h>

namespace tavrin::platform {
namespace {

constexpr mode_t kPrivateMask = 077;

// Set once; a static local so that the swap happens exactly once.
mode_t started_with() {
  static const mode_t mask = ::umask(kPrivateMask);
  return mask;
}

}  // namespace

void keep_created_files_private() { (void)started_with(); }

mode_t user_file_mask() { return started_with(); }

}  // namespace tavrin::platform
