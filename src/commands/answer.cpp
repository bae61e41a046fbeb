/*
 * Encodes command answers as JSON text, one value at a time. group joins pieces that are already
 * encoded and does not check them, so each must be valid JSON by itself. Byte answers may leave
 * the text altogether and travel on the binary path.
 */
#include "commands/answer.h"

#include <charconv>
#include <cmath>

#include "base/byte_json.h"

namespace tavrin::answer {

namespace {

// Works in the value's own type: 0.1f gives "0.1", while the same value widened to double would
// give "0.10000000149011612".
template <typename F>
std::string shortest(F value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : "null";
}

}  // namespace

std::string null() { return "null"; }

std::string text(std::string_view value) {
  // The replace handler matters: by default dump throws on invalid UTF-8.
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string optional_text(const std::optional<std::string>& value) {
  return value ? text(*value) : null();
}

std::string boolean(bool value) { return value ? "true" : "false"; }

std::string real(double value) { return shortest(value); }
std::string real32(float value) { return shortest(value); }

std::string bytes(std::span<const uint8_t> value) { return byte_json::encode(value); }

std::string bytes(std::vector<uint8_t> value, platform::BinaryPath* binary) {
  if (binary == nullptr || !binary->answers) return byte_json::encode(value);
  binary->answer = std::move(value);
  return null();
}

std::string group(std::initializer_list<std::string_view> encoded) {
  // Two brackets and a comma per value, so appending never outgrows the reservation.
  size_t size = 2 + encoded.size();
  for (const auto v : encoded) size += v.size();
  std::string out;
  out.reserve(size);
  out += '[';
  for (const auto v : encoded) {
    if (out.size() > 1) out += ',';
    out += v;
  }
  out += ']';
  return out;
}

std::string record(const nlohmann::ordered_json& fields) {
  return fields.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> done(const Status& status) {
  if (!status) return Err(status.error());
  return null();
}

}  // namespace tavrin::answer
