// The signed-in session's items in the system keyring: service `app.tavrin`,
// accounts `auth_token` and `auth_email`. A missing item is a normal state
// (signed out), told apart from a keyring failure. Failure texts are one
// line: the layer and operation, the account in parentheses, ": " and the
// keyring's error; they never carry the stored value.
// Any thread: each call waits for the keyring as platform/keyring.h says, so
// the main thread runs them inside a job (Keyring::post).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/keyring.h"

namespace tavrin::keystore {

inline constexpr std::string_view kService = "app.tavrin";
inline constexpr std::string_view kToken = "auth_token";
inline constexpr std::string_view kEmail = "auth_email";

// The value, or none when the item does not exist. "keyring get ({account}): {err}".
Result<std::optional<std::string>> read(platform::Keyring& keyring, std::string_view account);
// Adds the item or replaces its value. "keyring set ({account}): {err}".
Status write(platform::Keyring& keyring, std::string_view account, std::string_view value);
// A missing item counts as deleted. "keyring delete ({account}): {err}".
Status delete_item(platform::Keyring& keyring, std::string_view account);
// Deletes both items; each failure is logged as "[keystore] {err}". The
// first failure, if any.
Status clear(platform::Keyring& keyring);

}  // namespace tavrin::keystore
