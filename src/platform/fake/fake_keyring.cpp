/*
 * Keeps keyring items in a map and lets tests script failures. Read, write and remove each go
 * through enter first, which logs the call and decides whether it fails, and only then touch the
 * items. A failed call is therefore in the log but leaves the items as they were.
 */
#include "platform/fake/fake_keyring.h"

namespace tavrin::platform::fake {
namespace {

const char* name_of(FakeKeyring::Op op) {
  switch (op) {
    case FakeKeyring::Op::kRead:
      return "read";
    case FakeKeyring::Op::kWrite:
      return "write";
    default:
      return "remove";
  }
}

// Records the call; the injected failure for it, if any.
std::optional<std::string> enter(FakeKeyring& k, FakeKeyring::Op op, std::string_view account) {
  k.calls.push_back(std::string(name_of(op)) + " " + std::string(account));
  // Checked before the failures map, so it hides an error injected for the same account.
  if (k.unanswering) return std::string(kKeyringNoAnswer);
  auto f = k.failures.find({op, std::string(account)});
  if (f == k.failures.end()) return std::nullopt;
  return f->second;
}

}  // namespace

Result<std::optional<std::string>> FakeKeyring::read(std::string_view service,
                                                     std::string_view account) {
  if (auto e = enter(*this, Op::kRead, account)) return Err(*e);
  auto it = items.find({std::string(service), std::string(account)});
  // A missing item is a success with no value, distinct from both an error and a stored empty
  // string.
  if (it == items.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status FakeKeyring::write(std::string_view service, std::string_view account,
                          std::string_view value) {
  if (auto e = enter(*this, Op::kWrite, account)) return Err(*e);
  items[{std::string(service), std::string(account)}] = std::string(value);
  return {};
}

Status FakeKeyring::remove(std::string_view service, std::string_view account) {
  if (auto e = enter(*this, Op::kRemove, account)) return Err(*e);
  // Removing an absent item succeeds too.
  items.erase({std::string(service), std::string(account)});
  return {};
}

}  // namespace tavrin::platform::fake
