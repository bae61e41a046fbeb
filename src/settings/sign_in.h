// The signed-in session as the pages see it: the token in the keyring only,
// the e-mail in the keyring with a plain copy in `settings.json` as its
// fallback. No line carries the token.
//
// Each operation has two halves: the keyring's, which waits for the keyring
// and so runs inside a keyring job (Keyring::post, any thread), and the
// records', which reads and writes the files and runs on the main thread
// with the keyring's outcome.
//
// A sign-out the keyring could not finish is owed: the file
// `sign-out-owed` in the data directory says so, the token is answered as
// none meanwhile, and every start deletes the items again until that
// worked (or a sign-in stored a new session). A session an older version
// left in `settings.json` stays there until the keyring has taken it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/keyring.h"
#include "records/env.h"

namespace tavrin::sign_in {

using Found = Result<std::optional<std::string>>;

inline constexpr std::string_view kSignOutOwedFile = "sign-out-owed";

// ---- the keyring's halves (inside a keyring job) ---------------------------

Found read_token(platform::Keyring& keyring);
Found read_email(platform::Keyring& keyring);
// The token, then (only if that worked) the e-mail; the first failure.
Status store_items(platform::Keyring& keyring, std::string_view token, std::string_view email);
// Both items deleted (failures logged); the first failure.
Status clear_items(platform::Keyring& keyring);

// ---- the records' halves (main thread) -------------------------------------

// The keyring's token, or none (signed out, a sign-out owed, or the keyring
// failed: logged).
std::optional<std::string> token(const records::Env& env, const Found& kept);
// The keyring's e-mail, else the settings copy, else none.
std::optional<std::string> email(const records::Env& env, const Found& kept);
// After store_items: the e-mail into the settings file, a sign-out owed
// forgotten once the keyring holds the new session. A keyring failure
// leaves a file that holds an older version's session as it is. The
// settings save error comes first, then the keyring failure.
Status stored(const records::Env& env, std::string_view email, const Status& kept);
// After clear_items: both settings keys nulled; a keyring failure makes the
// sign-out owed and is answered (after the settings save error).
Status cleared(const records::Env& env, const Status& kept);

// ---- the start ---------------------------------------------------------------

// What the start owes the keyring: a sign-out, or an older file's session.
struct Owed {
  bool sign_out = false;
  std::optional<std::string> legacy_token;  // with legacy_email
  std::optional<std::string> legacy_email;
  bool any() const { return sign_out || legacy_token.has_value(); }
};
struct Settled {
  Status sign_out;
  Status legacy;
};
// Main thread.
Owed owed_at_start(const records::Env& env);
// The keyring's half: the items deleted, then the older session written.
Settled settle_items(platform::Keyring& keyring, const Owed& owed);
// Main thread: the owed sign-out forgotten once done; the older session's
// token dropped from the file once the keyring holds it; both logged.
void settled(const records::Env& env, const Owed& owed, const Settled& outcome);

}  // namespace tavrin::sign_in
