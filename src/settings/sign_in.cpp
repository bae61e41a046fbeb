/*
 * Keeps three places in step: the keyring, settings.json and a marker file for a sign-out the
 * keyring has not carried out. The keyring functions only return results; the file functions take
 * those results and decide what to write, log and answer. At start, owed_at_start collects what is
 * due, settle_items carries it out in the keyring and settled updates the files, in that order and
 * with the same Owed.
 */
#include "settings/sign_in.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/safe_file.h"
#include "keystore/keystore.h"
#include "records/env.h"
#include "settings/settings.h"

namespace tavrin::sign_in {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> owed_path(const records::Env& env) {
  if (!env.data_dir) return std::nullopt;
  return *env.data_dir / kSignOutOwedFile;
}

// Anything in the file's place counts: a sign-out is never forgotten by mistake.
bool sign_out_owed(const records::Env& env) {
  auto path = owed_path(env);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts, and so does a path that
  // cannot be examined, whose type is then not not_found. Without a data directory nothing is
  // owed.
  return path && fs::symlink_status(*path, ec).type() != fs::file_type::not_found;
}

void owe_sign_out(const records::Env& env) {
  auto path = owed_path(env);
  if (!path) return;
  if (auto made = files::make_dirs(path->parent_path()); !made) {
    std::fprintf(stderr, "[auth] cannot note the owed sign-out: %s\n", made.error().text.c_str());
    return;
  }
  // The file is empty because its presence alone is the note.
  if (auto ok = files::replace(*path, "", files::Durability::kSync, env.faults); !ok)
    std::fprintf(stderr, "[auth] cannot note the owed sign-out: %s\n", ok.error().text.c_str());
}

void forget_sign_out(const records::Env& env) {
  auto path = owed_path(env);
  std::error_code ec;
  if (path) fs::remove(*path, ec);
}

}  // namespace

Found read_token(platform::Keyring& keyring) { return keystore::read(keyring, keystore::kToken); }

Found read_email(platform::Keyring& keyring) { return keystore::read(keyring, keystore::kEmail); }

Status store_items(platform::Keyring& keyring, std::string_view token, std::string_view email) {
  Status kept = keystore::write(keyring, keystore::kToken, token);
  if (kept) kept = keystore::write(keyring, keystore::kEmail, email);
  return kept;
}

Status clear_items(platform::Keyring& keyring) { return keystore::clear(keyring); }

std::optional<std::string> token(const records::Env& env, const Found& kept) {
  if (!kept) {
    std::fprintf(stderr, "[auth] Secret Service read failed (%s)\n", kept.error().c_str());
    return std::nullopt;
  }
  // The marker matters only while the keyring holds a token: it hides a session the user has
  // already ended.
  if (*kept && sign_out_owed(env)) {
    std::fprintf(stderr, "[auth] no token (signed out; the keyring still holds the session)\n");
    return std::nullopt;
  }
  if (*kept) {
    std::fprintf(stderr, "[auth] token from the Secret Service\n");
  } else {
    std::fprintf(stderr, "[auth] no token (neither the Secret Service nor settings)\n");
  }
  return *kept;
}

std::optional<std::string> email(const records::Env& env, const Found& kept) {
  // While a sign-out is owed the keyring's e-mail is stale, so the answer comes from
  // settings.json, where cleared() nulls it.
  if (kept && *kept && !sign_out_owed(env)) return *kept;
  if (!kept)
    std::fprintf(stderr, "[auth] Secret Service read failed (%s); using settings.json\n",
                 kept.error().c_str());
  return settings::load(env).auth_email;
}

Status stored(const records::Env& env, std::string_view email, const Status& kept) {
  auto s = settings::load(env);
  if (!kept) std::fprintf(stderr, "[auth] session not stored: %s\n", kept.error().c_str());
  // An older version's session stays in the file until the keyring takes
  // one; a session stored replaces it.
  if (kept || !(s.auth_token && s.auth_email)) {
    // When the keyring failed and the file holds no complete older session, the e-mail is still
    // saved and a lone auth_token stays.
    if (kept) s.auth_token.reset();
    s.auth_email = std::string(email);
    if (auto ok = settings::save(env, s); !ok) return ok;
  }
  if (!kept) return kept;
  // Reached only with the file saved and the session in the keyring; a failure of either returns
  // above and leaves the marker.
  forget_sign_out(env);
  std::fprintf(stderr, "[auth] session stored (Secret Service + settings.json mirror)\n");
  return {};
}

Status cleared(const records::Env& env, const Status& kept) {
  if (!kept) {
    // Noted before the settings are saved, so that a failed save below cannot lose the debt.
    owe_sign_out(env);
    std::fprintf(stderr,
                 "[auth] sign-out owed: the keyring keeps the session until a start "
                 "can delete it\n");
  }
  auto s = settings::load(env);
  s.auth_token.reset();
  s.auth_email.reset();
  if (auto ok = settings::save(env, s); !ok) return ok;
  if (!kept) return kept;
  std::fprintf(stderr, "[auth] session cleared\n");
  return {};
}

Owed owed_at_start(const records::Env& env) {
  Owed owed;
  owed.sign_out = sign_out_owed(env);
  auto s = settings::load(env);
  // Both present (an empty text counts) or nothing moves.
  if (s.auth_token && s.auth_email) {
    // The two are set as a pair, which lets settle_items dereference the e-mail after testing only
    // the token.
    owed.legacy_token = std::move(s.auth_token);
    owed.legacy_email = std::move(s.auth_email);
  }
  return owed;
}

Settled settle_items(platform::Keyring& keyring, const Owed& owed) {
  Settled out;
  // Clearing comes first; after store_items it would delete the session just written.
  if (owed.sign_out) out.sign_out = keystore::clear(keyring);
  if (owed.legacy_token) out.legacy = store_items(keyring, *owed.legacy_token, *owed.legacy_email);
  return out;
}

void settled(const records::Env& env, const Owed& owed, const Settled& outcome) {
  if (owed.sign_out) {
    if (outcome.sign_out) {
      forget_sign_out(env);
      std::fprintf(stderr, "[auth] owed sign-out done\n");
    } else {
      std::fprintf(stderr, "[auth] sign-out still owed: %s\n", outcome.sign_out.error().c_str());
    }
  }
  if (!owed.legacy_token) return;
  if (!outcome.legacy) {
    std::fprintf(stderr, "[settings] Secret Service write skipped: %s\n",
                 outcome.legacy.error().c_str());
    return;
  }
  std::fprintf(stderr, "[settings] auth session mirrored to the Secret Service\n");
  // The keyring holds it now. A file changed meanwhile holds the token no
  // more, or another one.
  auto s = settings::load(env);
  // If a sign-in has since saved the file with no token, or the file holds another one, the values
  // differ and it is left alone. On a match only the token goes; the e-mail stays as the plain
  // copy.
  if (s.auth_token == owed.legacy_token) {
    s.auth_token.reset();
    (void)settings::save(env, s);
  }
}

}  // namespace tavrin::sign_in
