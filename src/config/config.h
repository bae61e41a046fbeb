// The embedded application configuration: identity, the main window, the
// URL scheme, the updater settings and the pages' permissions, built once at
// start-up together with the asset store and the default window icon. The
// file's `global_scripts`, `private_platform_interfaces` and `icons` keep
// their place in its format; nothing reads them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/semver.h"
#include "platform/app.h"

namespace tavrin::config {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // Base64 of a minisign public-key file
  std::string windows_install_mode;
};

struct AppConfig {
  platform::FrameworkConfig framework;  // version holds to_string(version)
  SemVer version;
  UpdaterSettings updater;
};

// Parses a configuration text. Errors: invalid JSON, a missing or mistyped
// key, a version that is not a semantic version, a window label pattern that
// is not a valid glob.
Result<AppConfig> parse(std::string_view json_text);

// The configuration embedded in the executable, with the asset store and the
// default window icon. Any thread; the result is read-only.
Result<AppConfig> build_embedded();

}  // namespace tavrin::config
