#include "platform/secret/secret_keyring.h"

#include <libsecret/secret.h>

#include <string>

namespace tavrin::platform::secret {
namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {"app.tavrin.Session",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// Owns a GError.
struct ErrorSlot {
  GError* error = nullptr;
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (error != nullptr) g_error_free(error);
  }
  std::string text() const {
    return error != nullptr && error->message != nullptr ? error->message : "unknown error";
  }
};

// Owns a secret text returned by libsecret; wiped when freed.
struct SecretText {
  gchar* value = nullptr;
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() {
    if (value != nullptr) secret_password_free(value);
  }
};

class SecretKeyring final : public Keyring {
 public:
  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override {
    const std::string s(service), a(account);
    ErrorSlot err;
    SecretText found;
    found.value = secret_password_lookup_sync(schema(), nullptr, &err.error, "service", s.c_str(),
                                              "account", a.c_str(), nullptr);
    if (err.error != nullptr) return Err(err.text());
    if (found.value == nullptr) return std::optional<std::string>();
    return std::optional<std::string>(found.value);
  }

  Status write(std::string_view service, std::string_view account,
               std::string_view value) override {
    const std::string s(service), a(account), v(value);
    const std::string label = s + " (" + a + ")";
    ErrorSlot err;
    // Stores under the same attributes replace the earlier item's value.
    const gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr, &err.error,
        "service", s.c_str(), "account", a.c_str(), nullptr);
    if (!ok) return Err(err.error != nullptr ? err.text() : "the item was not stored");
    return {};
  }

  Status remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    ErrorSlot err;
    // False without an error: there was no such item, which is fine.
    secret_password_clear_sync(schema(), nullptr, &err.error, "service", s.c_str(), "account",
                               a.c_str(), nullptr);
    if (err.error != nullptr) return Err(err.text());
    return {};
  }
};

}  // namespace

std::shared_ptr<Keyring> make_keyring() { return std::make_shared<SecretKeyring>(); }

}  // namespace tavrin::platform::secret
