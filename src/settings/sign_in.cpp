#include "settings/sign_in.h"

#include <cstdio>

#include "keystore/keystore.h"
#include "settings/settings.h"
#include "records/env.h"

namespace tavrin {

namespace sign_in {

std::optional<std::string> token(platform::App& app) {
  auto value = keystore::read(app, keystore::kToken);
  if (!value) {
    std::fprintf(stderr, "[auth] keychain read failed (%s)\n", value.error().c_str());
    return std::nullopt;
  }
  if (*value) {
    std::fprintf(stderr, "[auth] token from keychain\n");
  } else {
    std::fprintf(stderr, "[auth] no token (neither keychain nor settings)\n");
  }
  return std::move(*value);
}

std::optional<std::string> email(platform::App& app) {
  auto value = keystore::read(app, keystore::kEmail);
  if (value && *value) return std::move(*value);
  if (!value)
    std::fprintf(stderr, "[auth] keychain read failed (%s); using settings.json\n",
                 value.error().c_str());
  return settings::load(records::env_of(app)).auth_email;
}

Status store(platform::App& app, std::string_view token, std::string_view email) {
  Status keyring = keystore::write(app, keystore::kToken, token);
  if (keyring) keyring = keystore::write(app, keystore::kEmail, email);

  auto s = settings::load(records::env_of(app));
  s.auth_email = std::string(email);
  if (auto ok = settings::save(records::env_of(app), s); !ok) return ok;
  if (!keyring) return keyring;
  std::fprintf(stderr, "[auth] session stored (keychain + settings.json mirror)\n");
  return {};
}

Status clear(platform::App& app) {
  keystore::clear(app);
  auto s = settings::load(records::env_of(app));
  s.auth_token.reset();
  s.auth_email.reset();
  if (auto ok = settings::save(records::env_of(app), s); !ok) return ok;
  std::fprintf(stderr, "[auth] session cleared\n");
  return {};
}

}  // namespace sign_in

namespace settings {

void migrate_auth_to_keychain(platform::App& app) {
  const auto s = load(records::env_of(app));
  if (!s.auth_token || !s.auth_email) return;
  Status moved = keystore::write(app, keystore::kToken, *s.auth_token);
  if (moved) moved = keystore::write(app, keystore::kEmail, *s.auth_email);
  if (!moved) {
    std::fprintf(stderr, "[settings] keychain write skipped: %s\n", moved.error().c_str());
    return;
  }
  std::fprintf(stderr, "[settings] auth session mirrored to keychain\n");
  // Settings::auth_token is never written; saving the record drops it.
  (void)save(records::env_of(app), s);
}

}  // namespace settings

}  // namespace tavrin
