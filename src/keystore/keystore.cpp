/*
 * Thin layer between the session's callers and the platform keyring: read, write and delete_item
 * pass one account through under the shared service name, and a failure gets its operation and
 * account put in front of the keyring's own text. Clearing goes through delete_item for both
 * accounts, so its log lines and its result carry the same wording.
 */
#include "keystore/keystore.h"

#include <cstdio>

namespace tavrin::keystore {
namespace {

std::string label(std::string_view op, std::string_view account, std::string_view err) {
  return "keyring " + std::string(op) + " (" + std::string(account) + "): " + std::string(err);
}

}  // namespace

Result<std::optional<std::string>> read(platform::Keyring& keyring, std::string_view account) {
  auto value = keyring.read(kService, account);
  if (!value) return Err(label("get", account, value.error()));
  return std::move(*value);
}

Status write(platform::Keyring& keyring, std::string_view account, std::string_view value) {
  if (auto ok = keyring.write(kService, account, value); !ok)
    return Err(label("set", account, ok.error()));
  return {};
}

Status delete_item(platform::Keyring& keyring, std::string_view account) {
  if (auto ok = keyring.remove(kService, account); !ok)
    return Err(label("delete", account, ok.error()));
  return {};
}

Status clear(platform::Keyring& keyring) {
  // Starts as success, and the test below passes only while it still is, so a later failure cannot
  // replace the first. The loop goes on after a failure: if the token cannot be deleted, the email
  // is still tried.
  Status first;
  for (const auto account : {kToken, kEmail}) {
    if (auto ok = delete_item(keyring, account); !ok) {
      std::fprintf(stderr, "[keystore] %s\n", ok.error().c_str());
      if (first) first = ok;
    }
  }
  return first;
}

}  // namespace tavrin::keystore
