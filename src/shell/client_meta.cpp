/*
 * Collects a short description of the app and the machine and renders it as JSON.
 * collect_client_meta passes the text of an os-release file through os_release_value and
 * normalize_os_version, passes the product name through device_model_from, and takes the
 * architecture from uname. A source that cannot be read is no error: its field falls back to a
 * fixed word or an empty text.
 */
#include "shell/client_meta.h"

#include <sys/utsname.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace tavrin {

namespace {

constexpr std::streamsize kMaxSourceBytes = 64 * 1024;

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content(static_cast<size_t>(kMaxSourceBytes), '\0');
  in.read(content.data(), kMaxSourceBytes);
  // A file shorter than the buffer sets the fail and end bits, which is the ordinary case; only
  // the bad bit means a read error. A longer file is cut at the limit.
  if (in.bad()) return std::nullopt;
  content.resize(static_cast<size_t>(in.gcount()));
  return content;
}

// White space as Unicode defines it (the ASCII blanks and controls included).
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Takes exactly one well-formed sequence; callers check that with utf8::sequence_length first. C2
// A0 gives 0x02 << 6 | 0x20 = 0xA0.
uint32_t decode(std::string_view seq) {
  const auto* s = reinterpret_cast<const unsigned char*>(seq.data());
  switch (seq.size()) {
    case 1:
      return s[0];
    case 2:
      return (s[0] & 0x1Fu) << 6 | (s[1] & 0x3Fu);
    case 3:
      return (s[0] & 0x0Fu) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu);
    default:
      return (s[0] & 0x07u) << 18 | (s[1] & 0x3Fu) << 12 | (s[2] & 0x3Fu) << 6 | (s[3] & 0x3Fu);
  }
}

std::string_view trim_white_space(std::string_view text) {
  for (;;) {
    const size_t len = utf8::sequence_length(text);
    if (len == 0 || !is_white_space(decode(text.substr(0, len)))) break;
    text.remove_prefix(len);
  }
  for (;;) {
    // Finds the last character by stepping back over continuation bytes to the lead byte. In 61 E3
    // 80 80 it stops at E3; the three bytes decode to 0x3000 and are cut off, then 61 ends the
    // loop. Bytes that do not form one whole sequence also end the trimming.
    size_t start = text.size();
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
      --start;
    }
    if (start == 0) break;
    --start;
    const std::string_view last = text.substr(start);
    if (utf8::sequence_length(last) != last.size() || !is_white_space(decode(last))) break;
    text.remove_suffix(last.size());
  }
  return text;
}

std::string machine() {
  utsname u{};
  if (uname(&u) != 0 || u.machine[0] == '\0') return "unknown";
  return u.machine;
}

// One shell word: quotes removed, backslash escapes resolved, ended by an
// unquoted blank.
std::string shell_word(std::string_view s) {
  // Quoted and bare pieces join into one word: a'b c'd gives ab cd.
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r') break;
    if (c == '\'') {
      const size_t close = s.find('\'', i + 1);
      // Without a closing quote the npos from find serves as the length, so the rest of the text
      // is taken.
      out += s.substr(i + 1, close == std::string_view::npos ? close : close - i - 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
    } else if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        // Inside double quotes a backslash is dropped only before one of these four characters;
        // before any other it stays in the word.
        if (s[i] == '\\' && i + 1 < s.size() &&
            std::string_view("$`\"\\").find(s[i + 1]) != std::string_view::npos) {
          ++i;
        }
        out += s[i];
      }
      ++i;  // the closing quote
    } else if (c == '\\') {
      if (i + 1 < s.size()) out += s[i + 1];
      i += 2;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> os_release_value(std::string_view content, std::string_view key) {
  std::optional<std::string> found;
  while (!content.empty()) {
    const size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
    // A later line with the same key overwrites an earlier one, as when a shell reads the
    // assignments.
    found = shell_word(line.substr(eq + 1));
  }
  return found;
}

std::string normalize_os_version(std::optional<std::string_view> found) {
  if (!found) return "Unknown";
  const std::string_view text = trim_white_space(*found);
  if (text.empty()) return "Unknown";
  uint64_t parts[3] = {0, 0, 0};
  size_t count = 0;
  const char* p = text.data();
  const char* const end = text.data() + text.size();
  for (;;) {
    if (count == 3 || p == end || *p < '0' || *p > '9') return std::string(text);
    const auto [next, ec] = std::from_chars(p, end, parts[count++]);
    // A number too large for 64 bits also leaves the text unchanged.
    if (ec != std::errc()) return std::string(text);
    p = next;
    if (p == end) break;
    if (*p != '.') return std::string(text);
    ++p;
  }
  // Absent parts stay 0 and leading zeros go: "22.04" gives "22.4.0".
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string device_model_from(const std::optional<std::string>& content) {
  if (!content || !utf8::is_valid(*content)) return "";
  return std::string(trim_white_space(*content));
}

ClientMeta collect_client_meta(std::string app_version, const ClientMetaSources& sources) {
  std::optional<std::string> version_id;
  for (const auto& path : sources.os_release) {
    if (const auto content = read_small_file(path)) {
      version_id = os_release_value(*content, "VERSION_ID");
      // The first file that can be read decides, even when it has no VERSION_ID; the version is
      // then "Unknown".
      break;
    }
  }
  return ClientMeta{
      .app_version = std::move(app_version),
      .platform = "linux",
      .arch = machine(),
      .os_version = normalize_os_version(version_id),
      .device_model = device_model_from(read_small_file(sources.product_name)),
  };
}

ClientMeta client_meta(const platform::App& app, const ClientMetaSources& sources) {
  return collect_client_meta(app.config().version, sources);
}

std::string to_json(const ClientMeta& meta) {
  const nlohmann::ordered_json fields{
      {"app_version", meta.app_version}, {"platform", meta.platform},         {"arch", meta.arch},
      {"os_version", meta.os_version},   {"device_model", meta.device_model},
  };
  // Compact, invalid UTF-8 replaced, as every answer.
  return fields.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tavrin
