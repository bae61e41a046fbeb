// Which framework operations a window's page may call: window label globs
// and the allowance check over the configured capabilities. Any thread.
//
// Globs match whole labels byte by byte: `*` any run (also empty), `?` one
// byte, `[abc]` one of the bytes, `[a-z]` a range, `[!x]` (or `[^x]`) any
// byte but those, `\c` the byte c itself. A `]` right after `[` or `[!` is a
// member of the class.
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"
#include "platform/app.h"

namespace tavrin::platform {

// Ok for a well-formed pattern, else why not ("unterminated character
// class", "empty pattern", ...).
Status validate_glob(std::string_view pattern);

// Whether `text` matches the whole pattern. A malformed pattern matches
// nothing.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether some capability has a window pattern matching `window` and lists
// `operation` ("group.op") exactly.
bool is_allowed(std::span<const Capability> capabilities, std::string_view window,
                std::string_view operation);

}  // namespace tavrin::platform
