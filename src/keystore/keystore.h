// The signed-in session's items in the system keyring: service `app.tavrin`,
// accounts `auth_token` and `auth_email`. A missing item is a normal state
// (signed out), told apart from a keyring failure. Failure texts are one
// line: the layer and operation, the account in parentheses, ": " and the
// keyring's error; they never carry the stored value.
//
// The keyring is the platform::Keyring registered as application state;
// without one every entry fails closed (nothing is ever kept elsewhere).
// Main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/app.h"
#include "platform/keyring.h"

namespace tavrin::keystore {

inline constexpr std::string_view kService = "app.tavrin";
inline constexpr std::string_view kToken = "auth_token";
inline constexpr std::string_view kEmail = "auth_email";

struct Entry {
  platform::Keyring* keyring;
  std::string account;
};

// Whether a keyring backend is registered.
bool available(const platform::App& app);

// "keyring entry ({account}): {err}" when there is no keyring.
Result<Entry> entry(platform::App& app, std::string_view account);
// The value, or none when the item does not exist. "keyring get ({account}): {err}".
Result<std::optional<std::string>> read(platform::App& app, std::string_view account);
// Adds the item or replaces its value. "keyring set ({account}): {err}".
Status write(platform::App& app, std::string_view account, std::string_view value);
// A missing item counts as deleted. "keyring delete ({account}): {err}".
Status delete_item(platform::App& app, std::string_view account);
// Deletes both items; each failure is logged as "[keystore] {err}". Never fails.
void clear(platform::App& app);

}  // namespace tavrin::keystore
