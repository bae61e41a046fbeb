// Diagnostic lines of the audio module on standard error, one whole line per
// write. Any thread.
#pragma once

#include <string_view>

namespace tavrin::audio {

void log_line(std::string_view line);

}  // namespace tavrin::audio
