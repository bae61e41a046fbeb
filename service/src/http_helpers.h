// Small helpers the service's routes share: failures as values, JSON
// answers and request fields, text checks, digests and times.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::service {

using nlohmann::json;

// A request answered with an error: status and text.
struct Failure {
  int status;
  std::string error;
};
template <typename T>
using Checked = std::expected<T, Failure>;
inline std::unexpected<Failure> fail(int status, std::string error) {
  return std::unexpected<Failure>(Failure{status, std::move(error)});
}

// JSON text that never throws: invalid UTF-8 from a request becomes U+FFFD.
std::string dump(const json& value);

void send_json(httplib::Response& res, int status, const json& body);
void send_failure(httplib::Response& res, const Failure& f);

std::string iso_time(std::int64_t ms);
std::string trim(std::string_view s);
// Number of characters of valid UTF-8; nothing for invalid text.
std::optional<size_t> utf8_length(std::string_view s);
bool has_control_chars(std::string_view s);

std::string digest(std::string_view text);
std::string random_hex(size_t bytes);

Checked<json> json_body(const httplib::Request& req, size_t limit);
Checked<std::string> string_field(const json& body, const char* name);
Checked<std::optional<std::string>> optional_string(const json& body, const char* name);
Checked<std::string> email_field(const json& body);

}  // namespace tavrin::service
