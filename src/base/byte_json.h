// Byte arrays as JSON arrays of decimal integers ("[82,73,70,70]"), the form
// in which WAV files and PCM chunks cross the command bridge. Both directions
// are single linear passes over the data. Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavrin::byte_json {

// Appends the array to `out` ("[]" for no bytes), compact, no blanks.
void append(std::string& out, std::span<const uint8_t> bytes);
std::string encode(std::span<const uint8_t> bytes);

// Decodes a JSON array whose elements are integers from 0 to 255 written
// without sign, fraction, exponent or leading zeros. JSON white space may
// surround the array and its elements. Errors say which element and why,
// e.g. "byte 3 is 256, expected an integer from 0 to 255".
Result<std::vector<uint8_t>> decode(std::string_view json);

}  // namespace tavrin::byte_json
