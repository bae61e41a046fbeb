// The page extension (extension/page_bytes.cpp) travels inside the
// executable: at start-up it is written to a private directory named by its
// content, which the web context loads extensions from. Main thread.
#pragma once

#include <filesystem>
#include <span>

#include "base/result.h"

namespace tavrin::platform::gtk {

// The extension library's bytes, embedded at build time. Any thread.
std::span<const unsigned char> web_extension_library();

// Writes `library` as `$XDG_RUNTIME_DIR/<identifier>/pages-<hash>/<file>`
// (directories 0700 and the user's own, the file 0600), or finds it there
// already; the directory, or why it cannot be used.
Result<std::filesystem::path> install_web_extension(std::span<const unsigned char> library,
                                                    std::string_view identifier);

}  // namespace tavrin::platform::gtk
