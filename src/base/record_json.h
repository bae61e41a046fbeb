// Strict reading of JSON records (settings, history entries, pending
// metadata): one JSON text, nothing but JSON white space after it, the keys
// of the top-level object in the order they occur (to find duplicates), and
// typed field readers whose messages name the field and the expected value.
// Any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavrin::record_json {

using nlohmann::json;

struct Parsed {
  json value;
  std::vector<std::string> top_keys;  // keys of a top-level object, in order, repeats kept
};

// Parses one JSON text; a repeated key holds its later value. The error is
// the reader's description with line and column.
Result<Parsed> parse(std::string_view text);

// The first key of `keys` that occurs more than once in `top_keys`.
std::optional<std::string_view> repeated(const std::vector<std::string>& top_keys,
                                         std::span<const std::string_view> keys);

// The first key that occurs more than once in `top_keys`.
std::optional<std::string_view> any_repeated(const std::vector<std::string>& top_keys);

// The values of a record's fields, from an object by key (other keys are
// ignored) or from an array by position. An array longer than keys.size()
// or shorter than `required` fails, as does any other kind of value.
// Missing fields are null pointers.
Result<std::vector<const json*>> slots(const json& value, std::span<const std::string_view> keys,
                                       size_t required, std::string_view record_name);

// Typed readers of one slot. A missing slot fails with "missing field `k`";
// the *_opt readers give none for a missing slot or null.
Result<std::string> text(const json* slot, std::string_view key);
Result<int64_t> i64(const json* slot, std::string_view key);
Result<uint32_t> u32(const json* slot, std::string_view key);
Result<uint64_t> u64(const json* slot, std::string_view key);
Result<double> f64(const json* slot, std::string_view key);
Result<std::optional<std::string>> text_opt(const json* slot, std::string_view key);
Result<std::optional<int64_t>> i64_opt(const json* slot, std::string_view key);
Result<std::optional<double>> f64_opt(const json* slot, std::string_view key);

// A signed 64-bit integer value, or none for anything else (fractions,
// texts, integers beyond the range).
std::optional<int64_t> as_i64(const json& value);

}  // namespace tavrin::record_json
