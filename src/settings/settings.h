// The user's native settings in `settings.json` directly inside the
// application data directory: hotkey, style and the signed-in e-mail, plus
// `auth_token`, read only to move an older file's session into the keyring
// and always written as null. No cache: every caller loads, changes what it
// owns and saves the whole record. Main thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/keyring.h"
#include "records/env.h"

namespace tavrin::settings {

// The defaults are the member initialisers: "F5", "clean", null, null.
struct Settings {
  std::string hotkey = "F5";
  std::string style = "clean";
  std::optional<std::string> auth_token;
  std::optional<std::string> auth_email;

  bool operator==(const Settings&) const = default;
};

std::string_view default_style();

// Whether `style` is one of the nine processing styles (exact match).
bool is_known_style(std::string_view style);

// "app_data_dir: {err}" when the data directory cannot be named.
Result<std::filesystem::path> settings_path(const records::Env& env);

// The largest settings file read; the record itself takes a few hundred
// bytes.
inline constexpr size_t kMaxFileBytes = 1 << 20;

// The stored record; the defaults when the file is missing, unreadable, not
// UTF-8 or invalid (then after the line "[settings] failed to parse, using
// defaults: {err}"). A link, a FIFO or other special file, or a file over
// kMaxFileBytes in its place gives the defaults after the line "[settings]
// cannot read settings.json, using defaults: {err}". Never writes the file.
Settings load(const records::Env& env);

// Writes the four keys in the fixed layout, replacing
// the file atomically; `auth_token` is null unless the record holds an older
// version's session read from the file (kept until the keyring takes it).
// "app_data_dir: {err}", "create dir: {err}",
// "serialize: {err}" or "write \"{path}\": {err}".
Status save(const records::Env& env, const Settings& settings);

// The file's reading rules: one object, `hotkey` required, no repeated key,
// nothing but white space after it; other keys are skipped.
Result<Settings> parse(std::string_view text);
// The file form: two-space indent, keys in order, no final line feed.
Result<std::string> serialize(const Settings& settings);

}  // namespace tavrin::settings
