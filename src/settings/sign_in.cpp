#include "settings/sign_in.h"

#include <cstdio>

#include "keystore/keystore.h"
#include "records/env.h"
#include "settings/settings.h"

namespace tavrin {

namespace sign_in {

std::optional<std::string> token(platform::Keyring& keyring) {
  auto value = keystore::read(keyring, keystore::kToken);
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

std::optional<std::string> email(const records::Env& env, platform::Keyring& keyring) {
  auto value = keystore::read(keyring, keystore::kEmail);
  if (value && *value) return std::move(*value);
  if (!value)
    std::fprintf(stderr, "[auth] keychain read failed (%s); using settings.json\n",
                 value.error().c_str());
  return settings::load(env).auth_email;
}

Status store(const records::Env& env, platform::Keyring& keyring, std::string_view token,
             std::string_view email) {
  Status kept = keystore::write(keyring, keystore::kToken, token);
  if (kept) kept = keystore::write(keyring, keystore::kEmail, email);

  auto s = settings::load(env);
  s.auth_email = std::string(email);
  if (auto ok = settings::save(env, s); !ok) return ok;
  if (!kept) return kept;
  std::fprintf(stderr, "[auth] session stored (keychain + settings.json mirror)\n");
  return {};
}

Status clear(const records::Env& env, platform::Keyring& keyring) {
  keystore::clear(keyring);
  auto s = settings::load(env);
  s.auth_token.reset();
  s.auth_email.reset();
  if (auto ok = settings::save(env, s); !ok) return ok;
  std::fprintf(stderr, "[auth] session cleared\n");
  return {};
}

}  // namespace sign_in

namespace settings {

void migrate_auth_to_keychain(const records::Env& env, platform::Keyring& keyring) {
  const auto s = load(env);
  if (!s.auth_token || !s.auth_email) return;
  Status moved = keystore::write(keyring, keystore::kToken, *s.auth_token);
  if (moved) moved = keystore::write(keyring, keystore::kEmail, *s.auth_email);
  if (!moved) {
    std::fprintf(stderr, "[settings] keychain write skipped: %s\n", moved.error().c_str());
    return;
  }
  std::fprintf(stderr, "[settings] auth session mirrored to keychain\n");
  // Settings::auth_token is never written; saving the record drops it.
  (void)save(env, s);
}

}  // namespace settings

}  // namespace tavrin
