// JSON texts of command answers: null for a command that only acts, strings,
// booleans, numbers, byte arrays (one integer 0..255 per byte), fixed groups
// of values (a JSON array), records (compact objects with snake_case keys in
// field order) and lists. Any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/app.h"

namespace tavrin::answer {

std::string null();
// Invalid UTF-8 is replaced by U+FFFD.
std::string text(std::string_view value);
std::string optional_text(const std::optional<std::string>& value);
std::string boolean(bool value);

template <std::integral T>
requires(!std::same_as<T, bool>) std::string integer(T value) { return std::to_string(value); }

// Shortest text that reads back as the same value; null when not finite.
std::string real(double value);
std::string real32(float value);

std::string bytes(std::span<const uint8_t> value);
// On a binary path that takes byte answers the bytes go there as they are
// and the text is null (their place in the answer); otherwise bytes(value).
std::string bytes(std::vector<uint8_t> value, platform::BinaryPath* binary);

// A JSON array of values that are already encoded, in order.
std::string group(std::initializer_list<std::string_view> encoded);

// A record: an object whose keys are in insertion order. Compact.
std::string record(const nlohmann::ordered_json& fields);

// A JSON array of items, each encoded by `encode`.
template <typename Range, typename Encode>
std::string list(const Range& items, Encode encode) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += encode(item);
  }
  out += ']';
  return out;
}

// Null for success, else the operation's error text unchanged.
Result<std::string> done(const Status& status);

}  // namespace tavrin::answer
