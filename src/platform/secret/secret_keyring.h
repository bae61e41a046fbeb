// The keyring backend: the Secret Service (gnome-keyring, KWallet, ...)
// through libsecret. Items carry the attributes `service` and `account` and
// go into the default collection. Where no Secret Service answers, every
// operation fails with libsecret's error text. Main thread.
#pragma once

#include <memory>

#include "platform/keyring.h"

namespace tavrin::platform::secret {

std::shared_ptr<Keyring> make_keyring();

}  // namespace tavrin::platform::secret
