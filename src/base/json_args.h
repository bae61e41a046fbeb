// The named arguments of one command call: a validating scan of the argument
// object's JSON text that keeps, for each top-level key, the text of its
// value, and typed getters that decode one value on demand.
//
// Decoding rules: a required argument fails when its key is missing, its
// value is null or of the wrong type or range; an "or null" argument is none
// when its key is missing or its value is null. u32 and u64 take JSON
// integers from 0 to the type's maximum (no sign, fraction or exponent); f64
// takes any finite JSON number. A later duplicate key wins.
//
// Error texts name the key, the command and the reason:
//   invalid argument `tickSec` for command `set_preview_tick_sec`: expected an
//   unsigned integer, found 2.5
//
// Any thread; an instance is used by one thread at a time. The argument text
// and the command name must outlive the instance and every view it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tavrin {

class JsonArgs {
 public:
  // Fails unless `text` is one JSON object (white space around it allowed).
  static Result<JsonArgs> parse(std::string_view text, std::string_view command);

  // The JSON text of the value under `key` (the last one if repeated).
  std::optional<std::string_view> raw(std::string_view key) const;

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> text_or_null(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> boolean_or_null(std::string_view key) const;
  Result<uint32_t> u32(std::string_view key) const;
  Result<std::optional<uint32_t>> u32_or_null(std::string_view key) const;
  Result<uint64_t> u64(std::string_view key) const;
  Result<std::optional<uint64_t>> u64_or_null(std::string_view key) const;
  Result<double> f64(std::string_view key) const;
  Result<std::optional<double>> f64_or_null(std::string_view key) const;
  // A JSON array of integers from 0 to 255, one per byte.
  Result<std::vector<uint8_t>> bytes(std::string_view key) const;
  // The JSON text of an object value, for a module that reads it itself.
  Result<std::string_view> object(std::string_view key) const;

  // `fallback` when the key is missing or its value is null.
  Result<bool> boolean_or(std::string_view key, bool fallback) const;
  Result<uint32_t> u32_or(std::string_view key, uint32_t fallback) const;

 private:
  JsonArgs(std::string_view command, std::vector<std::pair<std::string, std::string_view>> values)
      : command_(command), values_(std::move(values)) {}

  template <typename T, typename Decode>
  Result<T> required(std::string_view key, Decode decode) const;
  template <typename T, typename Decode>
  Result<std::optional<T>> optional(std::string_view key, Decode decode) const;

  std::string_view command_;
  std::vector<std::pair<std::string, std::string_view>> values_;  // key, value text
};

}  // namespace tavrin
