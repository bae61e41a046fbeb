/*
 * Turns JSON text into a value tree and reads single record fields from it with strict type
 * checks. A caller parses first, may then look for repeated keys in the recorded key list, maps
 * the value to one slot per field, and hands each slot to a typed reader. The slots point into the
 * parsed value, so that value must stay alive and unchanged while they are in use. Failures come
 * back as error texts, and the parser's exceptions are caught here.
 */
#include "base/record_json.h"

#include <algorithm>
#include <limits>

namespace tavrin::record_json {
namespace {

// The parser stores an integer without a minus sign as unsigned, so number_integer stands for a
// negative one. An integer too large for 64 bits is stored as a double and is reported as a
// floating-point number.
std::string kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    case json::value_t::number_float:
      return "a floating-point number";
    case json::value_t::number_integer:
      return "a negative integer";
    default:
      return "an integer";
  }
}

// Returns the bare unexpected, which converts to the Result of whichever reader calls it. For key
// `n` holding 2.5, u32 gives: invalid type for `n`: expected an unsigned 32-bit integer, found a
// floating-point number.
std::unexpected<std::string> wrong(std::string_view key, std::string_view expected,
                                   const json& found) {
  return Err("invalid type for `" + std::string(key) + "`: expected " + std::string(expected) +
             ", found " + kind_of(found));
}

std::unexpected<std::string> missing(std::string_view key) {
  return Err("missing field `" + std::string(key) + "`");
}

// Goes by the stored kind, not the numeric value: 1.0 is a float and gives none, though it equals
// 1.
std::optional<uint64_t> as_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() == 0) return 0;  // "-0"
  return std::nullopt;
}

}  // namespace

Result<Parsed> parse(std::string_view text) {
  Parsed out;
  // The parser would skip a byte order mark silently, so it has to be refused before parsing.
  if (text.starts_with("\xEF\xBB\xBF"))
    return Err("syntax error at line 1, column 1: expected a JSON value, found a byte order mark");
  // The finished tree holds one entry per key, so repeats can be seen only while parsing. Depth 1
  // is the top-level object; keys of nested objects come deeper and are not recorded. Returning
  // true keeps every element in the tree.
  const json::parser_callback_t keep = [&out](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1)
      out.top_keys.push_back(parsed.get<std::string>());
    return true;
  };
  try {
    out.value = json::parse(text.begin(), text.end(), keep);
  } catch (const json::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
      const auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return Err(std::string(what));
  }
  if (!out.value.is_object()) out.top_keys.clear();
  return out;
}

// The order of `keys` decides which repeat is reported, not the order in the record. The result
// views the text behind `keys`.
std::optional<std::string_view> repeated(const std::vector<std::string>& top_keys,
                                         std::span<const std::string_view> keys) {
  for (const auto key : keys) {
    size_t seen = 0;
    for (const auto& k : top_keys) seen += (k == key);
    if (seen > 1) return key;
  }
  return std::nullopt;
}

// Sorting brings equal names side by side, so one pass over neighbours finds a repeat. Only views
// are sorted; `top_keys` keeps its order.
std::optional<std::string_view> any_repeated(const std::vector<std::string>& top_keys) {
  std::vector<std::string_view> sorted(top_keys.begin(), top_keys.end());
  std::sort(sorted.begin(), sorted.end());
  const auto it = std::adjacent_find(sorted.begin(), sorted.end());
  if (it == sorted.end()) return std::nullopt;
  // The name as stored in `top_keys`, which outlives the sorted views.
  for (const auto& k : top_keys)
    if (k == *it) return k;
  return std::nullopt;
}

// The object form does not check `required`: a missing key leaves a null slot, which the typed
// reader then reports by name. With four keys and `required` 2, an array of three fills slots 0 to
// 2 and leaves slot 3 null.
Result<std::vector<const json*>> slots(const json& value, std::span<const std::string_view> keys,
                                       size_t required, std::string_view record_name) {
  std::vector<const json*> out(keys.size(), nullptr);
  if (value.is_object()) {
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto it = value.find(std::string(keys[i]));
      if (it != value.end()) out[i] = &*it;
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() < required || value.size() > keys.size())
      return Err("invalid length " + std::to_string(value.size()) + ", expected " +
                 std::string(record_name) + " with " + std::to_string(keys.size()) + " elements");
    for (size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    return out;
  }
  return Err("invalid type: " + kind_of(value) + ", expected " + std::string(record_name));
}

Result<std::string> text(const json* slot, std::string_view key) {
  if (slot == nullptr) return missing(key);
  if (!slot->is_string()) return wrong(key, "a string", *slot);
  return slot->get<std::string>();
}

// The range check comes before the cast: 9223372036854775807 passes, while one more gives none
// instead of turning negative.
std::optional<int64_t> as_i64(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

Result<int64_t> i64(const json* slot, std::string_view key) {
  if (slot == nullptr) return missing(key);
  if (auto v = as_i64(*slot)) return *v;
  return wrong(key, "a signed 64-bit integer", *slot);
}

// 4294967295 is accepted; 4294967296 fits as_u64 but fails here.
Result<uint32_t> u32(const json* slot, std::string_view key) {
  if (slot == nullptr) return missing(key);
  const auto v = as_u64(*slot);
  if (!v || *v > std::numeric_limits<uint32_t>::max())
    return wrong(key, "an unsigned 32-bit integer", *slot);
  return static_cast<uint32_t>(*v);
}

Result<uint64_t> u64(const json* slot, std::string_view key) {
  if (slot == nullptr) return missing(key);
  if (auto v = as_u64(*slot)) return *v;
  return wrong(key, "an unsigned 64-bit integer", *slot);
}

// Integers are accepted too and converted, so those beyond 2^53 may be rounded.
Result<double> f64(const json* slot, std::string_view key) {
  if (slot == nullptr) return missing(key);
  if (!slot->is_number()) return wrong(key, "a number", *slot);
  return slot->get<double>();
}

// Null and missing are sorted out before the strict reader runs, so a present value of the wrong
// type still fails. The other *_opt readers work the same way.
Result<std::optional<std::string>> text_opt(const json* slot, std::string_view key) {
  if (slot == nullptr || slot->is_null()) return std::optional<std::string>();
  return text(slot, key);
}

Result<std::optional<int64_t>> i64_opt(const json* slot, std::string_view key) {
  if (slot == nullptr || slot->is_null()) return std::optional<int64_t>();
  return i64(slot, key);
}

Result<std::optional<double>> f64_opt(const json* slot, std::string_view key) {
  if (slot == nullptr || slot->is_null()) return std::optional<double>();
  return f64(slot, key);
}

}  // namespace tavrin::record_json
