/*
 * Turns request data into checked values and route results into JSON answers. The body and field
 * readers return either the value or a Failure with a status and text, which a route can hand on
 * unchanged; email_field is built from string_field, trim and the text checks. Answers pass
 * through dump, so bad text in a value can't make serialising throw. Nothing here keeps state
 * between calls.
 */
#include "http_helpers.h"

#include <sodium.h>

#include <cstdio>
#include <ctime>
#include <vector>

namespace tavrin::service {
namespace {

std::string hex(const unsigned char* data, size_t len) {
  // sodium_bin2hex also writes a terminating NUL, so the buffer needs one char more than the
  // digits; pop_back then drops it. Two bytes give a buffer of 5 and a result of 4 characters.
  std::string out(len * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, len);
  out.pop_back();
  return out;
}

}  // namespace

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json");
}

void send_failure(httplib::Response& res, const Failure& f) {
  send_json(res, f.status, json{{"error", f.error}});
}

// Formats milliseconds since the Unix epoch in UTC, keeping the fraction: 1500 becomes
// 1970-01-01T00:00:01.500Z.
std::string iso_time(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

std::string trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::optional<size_t> utf8_length(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80             ? 1
                 : (c & 0xE0) == 0xC0 ? 2
                 : (c & 0xF0) == 0xE0 ? 3
                 : (c & 0xF8) == 0xF0 ? 4
                                      : 0;
    // C0 and C1 could only start a two-byte form of an ASCII character, so they are refused. The
    // length test must come before the loop below, which reads s[i + k] unchecked.
    if (len == 0 || (len == 2 && c < 0xC2) || i + len > s.size()) return std::nullopt;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return std::nullopt;
    i += len;
    ++count;
  }
  return count;
}

bool has_control_chars(std::string_view s) {
  // The bytes are taken as unsigned: with a signed char, those of non-ASCII UTF-8 text would be
  // negative and count as below 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Unkeyed BLAKE2b of the text, 32 bytes given as 64 hex digits. Stored digests are compared with
// fresh ones, so a change here invalidates them.
std::string digest(std::string_view text) {
  unsigned char out[crypto_generichash_BYTES];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), nullptr, 0);
  return hex(out, sizeof out);
}

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  randombytes_buf(buf.data(), buf.size());
  return hex(buf.data(), buf.size());
}

Checked<json> json_body(const httplib::Request& req, size_t limit) {
  if (req.body.size() > limit) return fail(413, "request body too large");
  // With exceptions turned off, a syntax error yields a discarded value, which has to be tested
  // before any other use.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return fail(400, "malformed JSON body");
  if (!body.is_object()) return fail(400, "JSON body must be an object");
  return body;
}

Checked<std::string> string_field(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end()) return fail(400, std::string("missing field '") + name + "'");
  if (!it->is_string()) return fail(400, std::string("field '") + name + "' must be a string");
  return it->get<std::string>();
}

Checked<std::optional<std::string>> optional_string(const json& body, const char* name) {
  auto it = body.find(name);
  // An explicit null counts the same as a missing field; an empty string is still a value.
  if (it == body.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(400, std::string("field '") + name + "' must be a string");
  return std::optional<std::string>(it->get<std::string>());
}

Checked<std::string> email_field(const json& body) {
  auto raw = string_field(body, "email");
  if (!raw) return std::unexpected(raw.error());
  std::string email = trim(*raw);
  for (auto& c : email)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto at = email.find('@');
  // Exactly one @ with text on both sides is required; the 254 limit counts bytes.
  if (email.size() > 254 || at == std::string::npos || at == 0 || at + 1 == email.size() ||
      email.find('@', at + 1) != std::string::npos || email.find(' ') != std::string::npos ||
      has_control_chars(email) || !utf8_length(email)) {
    return fail(400, "invalid e-mail address");
  }
  return email;
}

}  // namespace tavrin::service
