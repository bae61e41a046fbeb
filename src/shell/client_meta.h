// The `client_meta` command's record: what the pages send to the service as
// client headers. Read afresh on every call from small system files; no
// process is started.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"

namespace tavrin {

struct ClientMeta {
  std::string app_version;
  std::string platform;
  std::string arch;
  std::string os_version;
  std::string device_model;
};

// Where the system describes itself; tests point these at fixtures.
struct ClientMetaSources {
  // os-release files by precedence: the first that can be read is the only
  // one looked at.
  std::vector<std::filesystem::path> os_release{"/etc/os-release", "/usr/lib/os-release"};
  std::filesystem::path product_name{"/sys/class/dmi/id/product_name"};
};

// Main thread. Never fails: unreadable sources give "Unknown" and "".
ClientMeta client_meta(const platform::App& app, const ClientMetaSources& sources = {});
ClientMeta collect_client_meta(std::string app_version, const ClientMetaSources& sources);

// Compact JSON object, keys in field order. Any thread.
std::string to_json(const ClientMeta& meta);

// Any thread. Trimmed; one to three decimal numbers joined by "." become
// major.minor.patch with missing parts 0 ("14.5" -> "14.5.0"); other text is
// kept as found; none or empty gives "Unknown".
std::string normalize_os_version(std::optional<std::string_view> found);

// Any thread. The value of the last assignment of `key` in os-release text,
// with shell-style quoting and escapes removed.
std::optional<std::string> os_release_value(std::string_view content, std::string_view key);

// Any thread. The machine model from the product-name file's contents:
// empty when unreadable or not UTF-8, else trimmed of surrounding white space.
std::string device_model_from(const std::optional<std::string>& content);

}  // namespace tavrin
