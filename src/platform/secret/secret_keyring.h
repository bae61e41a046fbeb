// The keyring backend: the Secret Service (gnome-keyring, KWallet, ...)
// through libsecret's asynchronous calls on a thread of the keyring's own,
// with its own GMainContext. Items carry the attributes `service` and
// `account` and go into the default collection. Where no Secret Service is
// reachable every operation fails with libsecret's error text; one that owns
// its name and does not answer gets kKeyringNoAnswer after kKeyringWait
// (platform/keyring.h), its call cancelled. Any thread.
#pragma once

#include <memory>

#include "platform/keyring.h"

namespace tavrin::platform::secret {

std::shared_ptr<Keyring> make_keyring();

}  // namespace tavrin::platform::secret
