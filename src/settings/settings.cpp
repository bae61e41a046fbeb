/*
 * Turns the settings record into JSON text and back, and keeps that text in the data directory.
 * Loading reads, checks and parses the file, with a default record as the answer when a step
 * fails; saving serialises the whole record and then replaces the file. Nothing is kept between
 * calls, so a caller must change a freshly loaded record or it undoes what others saved since.
 */
#include "settings/settings.h"

#include <cstdio>

#include "base/record_json.h"
#include "base/safe_file.h"
#include "base/utf8.h"
#include "bridge/names.h"

namespace tavrin::settings {
namespace {

namespace rj = record_json;

// " at line L, column C" of the end of the JSON text, for faults found
// after the text was read.
std::string end_position(std::string_view text) {
  const auto last = text.find_last_not_of(" \t\n\r");
  const size_t end = last == std::string_view::npos ? 0 : last + 1;
  size_t line = 1, column = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

// Must stay equal to the initialiser of Settings::style, which spells the word separately.
std::string_view default_style() { return "clean"; }

bool is_known_style(std::string_view style) {
  for (const auto s : bridge::kStyleNames)
    if (s == style) return true;
  return false;
}

Result<std::filesystem::path> settings_path(const records::Env& env) {
  auto dir = env.data_dir;
  if (!dir) return Err("app_data_dir: the application data directory is unknown");
  return *dir / "settings.json";
}

Result<Settings> parse(std::string_view text) {
  auto parsed = rj::parse(text);
  if (!parsed) return Err(parsed.error());
  const auto& v = parsed->value;
  if (!v.is_object()) return Err("invalid type: expected an object" + end_position(text));
  if (auto key = rj::any_repeated(parsed->top_keys))
    return Err("duplicate field `" + std::string(*key) + "`" + end_position(text));
  // An absent key gives a null pointer, a key stored as JSON null a pointer to that null. The
  // pointers are good only as long as `parsed` lives.
  const auto field = [&](std::string_view key) -> const rj::json* {
    auto it = v.find(std::string(key));
    return it == v.end() ? nullptr : &*it;
  };
  Settings s;
  auto hotkey = rj::text(field("hotkey"), "hotkey");
  if (!hotkey) return Err(hotkey.error() + end_position(text));
  s.hotkey = std::move(*hotkey);
  // Only an absent style keeps the default; one that rj::text refuses fails the whole parse. The
  // name is not compared with the known styles here.
  if (const auto* style = field("style")) {
    auto value = rj::text(style, "style");
    if (!value) return Err(value.error() + end_position(text));
    s.style = std::move(*value);
  }
  auto token = rj::text_opt(field("auth_token"), "auth_token");
  if (!token) return Err(token.error() + end_position(text));
  s.auth_token = std::move(*token);
  auto email = rj::text_opt(field("auth_email"), "auth_email");
  if (!email) return Err(email.error() + end_position(text));
  s.auth_email = std::move(*email);
  return s;
}

Result<std::string> serialize(const Settings& settings) {
  nlohmann::ordered_json j;
  j["hotkey"] = settings.hotkey;
  j["style"] = settings.style;
  // Only an older version's session, read from the file, is written back,
  // until the keyring takes it; a session lives in the keyring.
  j["auth_token"] = settings.auth_token ? nlohmann::ordered_json(*settings.auth_token) : nullptr;
  j["auth_email"] = settings.auth_email ? nlohmann::ordered_json(*settings.auth_email) : nullptr;
  // dump throws on a string that is not valid UTF-8; the exception ends here as an error result.
  try {
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
}

Settings load(const records::Env& env) {
  auto path = settings_path(env);
  if (!path) return {};
  auto text = files::read_all(*path, kMaxFileBytes);
  if (!text && files::is_refusal(text.error()))
    std::fprintf(stderr, "[settings] cannot read settings.json, using defaults: %s\n",
                 text.error().text.c_str());
  if (!text || !utf8::is_valid(*text)) return {};
  auto settings = parse(*text);
  if (!settings) {
    std::fprintf(stderr, "[settings] failed to parse, using defaults: %s\n",
                 settings.error().c_str());
    return {};
  }
  return std::move(*settings);
}

Status save(const records::Env& env, const Settings& settings) {
  auto path = settings_path(env);
  if (!path) return Err(path.error());
  if (auto ok = files::make_dirs(path->parent_path()); !ok)
    return Err("create dir: " + ok.error().text);
  // Done before the file is touched, so a record that cannot be serialised leaves the old file as
  // it was.
  auto bytes = serialize(settings);
  if (!bytes) return Err("serialize: " + bytes.error());
  if (auto ok = files::replace(*path, *bytes, files::Durability::kSync, env.faults); !ok) {
    // Dumped as a JSON string to escape quotes and control characters; the replace handler keeps a
    // path that is not UTF-8 from throwing.
    const auto quoted = nlohmann::json(path->string())
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return Err("write " + quoted + ": " + ok.error().text);
  }
  return {};
}

}  // namespace tavrin::settings
