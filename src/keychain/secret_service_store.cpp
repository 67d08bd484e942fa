// The keychain on Linux: generic-password items of the Secret Service, through libsecret.
#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include "keychain/store.hpp"

namespace ombrel::keychain {

namespace {

const SecretSchema* item_schema() {
  static const SecretSchema schema = [] {
    SecretSchema made{};
    made.name = "com.ombrel.worker.Password";
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0].name = "service";
    made.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    made.attributes[1].name = "account";
    made.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return made;
  }();
  return &schema;
}

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  GError** out() { return &error; }

  // No bus, no Secret Service, a locked collection or a dismissed prompt: the item cannot be opened.
  KeychainError to_error() const {
    const bool unavailable = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                             (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED);
    return KeychainError{unavailable ? KeychainError::Kind::Unavailable : KeychainError::Kind::Failed,
                         error->message != nullptr ? error->message : "unknown keychain error"};
  }
};

class SecretServiceStore final : public Store {
 public:
  ReadResult get(std::string_view service, std::string_view account) override {
    const std::string service_text(service);
    const std::string account_text(account);
    ErrorHolder error;
    gchar* found = secret_password_lookup_nonpageable_sync(item_schema(), nullptr, error.out(), "service",
                                                           service_text.c_str(), "account",
                                                           account_text.c_str(), nullptr);
    if (error.error != nullptr) return std::unexpected(error.to_error());
    if (found == nullptr) return std::optional<std::string>();
    std::optional<std::string> value(std::in_place, found);
    secret_password_free(found);  // zeroes the secure copy
    return value;
  }

  std::expected<void, KeychainError> set(std::string_view service, std::string_view account,
                                         std::string_view value) override {
    const std::string service_text(service);
    const std::string account_text(account);
    std::string secret(value);
    const std::string label = service_text + " (" + account_text + ")";
    ErrorHolder error;
    const gboolean stored = secret_password_store_sync(
        item_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, error.out(),
        "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
    OPENSSL_cleanse(secret.data(), secret.size());
    if (error.error != nullptr) return std::unexpected(error.to_error());
    if (!stored)
      return std::unexpected(KeychainError{KeychainError::Kind::Failed, "the item was not stored"});
    return {};
  }

  std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) override {
    const std::string service_text(service);
    const std::string account_text(account);
    ErrorHolder error;
    secret_password_clear_sync(item_schema(), nullptr, error.out(), "service", service_text.c_str(),
                               "account", account_text.c_str(), nullptr);
    if (error.error != nullptr) return std::unexpected(error.to_error());
    return {};
  }
};

}  // namespace

std::shared_ptr<Store> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace ombrel::keychain
