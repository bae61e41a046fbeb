#include "keystore/keystore.h"

#include <cstdio>

namespace tavrin::keystore {
namespace {

std::string label(std::string_view op, std::string_view account, std::string_view err) {
  return "keyring " + std::string(op) + " (" + std::string(account) + "): " + std::string(err);
}

}  // namespace

bool available(const platform::App& app) { return app.find_state<platform::Keyring>() != nullptr; }

Result<Entry> entry(platform::App& app, std::string_view account) {
  auto* keyring = app.find_state<platform::Keyring>();
  if (keyring == nullptr) return Err(label("entry", account, "no keyring in this build"));
  return Entry{keyring, std::string(account)};
}

Result<std::optional<std::string>> read(platform::App& app, std::string_view account) {
  auto e = entry(app, account);
  if (!e) return Err(e.error());
  auto value = e->keyring->read(kService, account);
  if (!value) return Err(label("get", account, value.error()));
  return std::move(*value);
}

Status write(platform::App& app, std::string_view account, std::string_view value) {
  auto e = entry(app, account);
  if (!e) return Err(e.error());
  if (auto ok = e->keyring->write(kService, account, value); !ok)
    return Err(label("set", account, ok.error()));
  return {};
}

Status delete_item(platform::App& app, std::string_view account) {
  auto e = entry(app, account);
  if (!e) return Err(e.error());
  if (auto ok = e->keyring->remove(kService, account); !ok)
    return Err(label("delete", account, ok.error()));
  return {};
}

void clear(platform::App& app) {
  for (const auto account : {kToken, kEmail}) {
    if (auto ok = delete_item(app, account); !ok)
      std::fprintf(stderr, "[keystore] %s\n", ok.error().c_str());
  }
}

}  // namespace tavrin::keystore
