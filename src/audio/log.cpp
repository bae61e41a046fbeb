#include "audio/log.h"

#include <unistd.h>

#include <string>

namespace tavrin::audio {

void log_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  // One write, so lines of different threads do not interleave.
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tavrin::audio
