// The operating system's message for an error number, in the C locale
// whatever the user's: texts that cross the bridge or reach a file are read
// by the pages (which tell a refusal's kind by its text) and by the logs, so
// they must not follow LANG. Any thread.
#pragma once

#include <string>

namespace tavrin {

// strerror's text for `code` in the C locale ("No space left on device").
std::string os_error_text(int code);

}  // namespace tavrin
