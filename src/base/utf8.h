// UTF-8 checks shared by the JSON readers and the client metadata. Any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrin::utf8 {

// Length of the well-formed UTF-8 sequence at the start of `text` (1 to 4),
// or 0 when it is empty, overlong, a surrogate, above U+10FFFF or truncated.
size_t sequence_length(std::string_view text);

// Whether the whole text is well-formed UTF-8.
bool is_valid(std::string_view text);

}  // namespace tavrin::utf8
