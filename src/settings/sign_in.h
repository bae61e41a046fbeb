// The signed-in session as the pages see it: the token in the keyring only,
// the e-mail in the keyring with a plain copy in `settings.json` as its
// fallback. No line carries the token. Main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/keyring.h"
#include "records/env.h"

namespace tavrin::sign_in {

// The keyring's token, or none (signed out, or the keyring failed: logged).
std::optional<std::string> token(platform::Keyring& keyring);
// The keyring's e-mail, else the settings copy, else none.
std::optional<std::string> email(const records::Env& env, platform::Keyring& keyring);
// Stores the token, then (only if that worked) the e-mail, in the keyring,
// then the e-mail in the settings file. The settings save error comes first,
// then the first keyring failure.
Status store(const records::Env& env, platform::Keyring& keyring, std::string_view token,
             std::string_view email);
// Deletes both keyring items (failures only logged), then nulls both
// settings keys. Fails only with the settings save error.
Status clear(const records::Env& env, platform::Keyring& keyring);

}  // namespace tavrin::sign_in
