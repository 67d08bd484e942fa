// The keychain on Linux: generic-password items of the Secret Service, through libsecret.
//
// The lookups go through the service's item search rather than libsecret's password shortcuts: those
// answer "nothing" for an item that exists in a keyring that stayed locked (its unlock prompt was
// dismissed or failed), which would read a locked keyring as a missing secret.
#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <vector>

#include "keychain/store.hpp"

namespace ombrel::keychain {

namespace {

constexpr std::string_view kLocked = "the keyring is locked and was not unlocked";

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

  std::string message() const {
    return error->message != nullptr ? error->message : "unknown keychain error";
  }
  // No bus, no Secret Service or a locked item: the item cannot be opened.
  KeychainError to_error() const {
    const bool unavailable = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                             (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED);
    return KeychainError{unavailable ? KeychainError::Kind::Unavailable : KeychainError::Kind::Failed,
                         message()};
  }
};

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

// The Secret Service on the session bus. Whatever keeps us from reaching it (no bus address, a bus that
// can't be started, no service on it) leaves every item unopened.
std::expected<ServicePtr, KeychainError> connect() {
  ErrorHolder error;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error.out());
  if (service == nullptr) {
    return std::unexpected(KeychainError{KeychainError::Kind::Unavailable,
                                         error.error != nullptr ? error.message() : "no Secret Service"});
  }
  return ServicePtr(service);
}

// Every item of this program's schema with these attributes, locked ones included. `flags` may ask to
// unlock them (the service may prompt) and to load their secrets.
std::expected<ItemList, KeychainError> search(SecretService* service, GHashTable* attributes,
                                              SecretSearchFlags flags) {
  ErrorHolder error;
  GList* items = secret_service_search_sync(service, item_schema(), attributes,
                                            static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL),
                                            nullptr, error.out());
  if (error.error != nullptr) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(error.to_error());
  }
  return ItemList(items);
}

// Every item with this service and account.
std::expected<ItemList, KeychainError> find_items(SecretService* service, const std::string& service_name,
                                                  const std::string& account, SecretSearchFlags flags) {
  std::unique_ptr<GHashTable, TableUnref> attributes(secret_attributes_build(
      item_schema(), "service", service_name.c_str(), "account", account.c_str(), nullptr));
  return search(service, attributes.get(), flags);
}

class SecretServiceStore final : public Store {
 public:
  ReadResult get(std::string_view service_name, std::string_view account) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    auto items =
        find_items(service->get(), std::string(service_name), std::string(account),
                   static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS));
    if (!items) return std::unexpected(items.error());
    if (*items == nullptr) return std::optional<core::SecureBuffer>();
    for (GList* node = items->get(); node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (secret_item_get_locked(item)) continue;
      std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
      if (!value) {
        return std::unexpected(
            KeychainError{KeychainError::Kind::Failed, "the item's secret could not be loaded"});
      }
      gsize length = 0;
      const gchar* bytes = secret_value_get(value.get(), &length);
      return std::optional<core::SecureBuffer>(
          core::SecureBuffer::copy_of(std::string_view(bytes != nullptr ? bytes : "", length)));
    }
    // The item exists, but its keyring stayed locked: that is no answer about the secret.
    return std::unexpected(KeychainError{KeychainError::Kind::Unavailable, std::string(kLocked)});
  }

  std::expected<void, KeychainError> set(std::string_view service_name, std::string_view account,
                                         std::string_view value) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    const std::string service_text(service_name);
    const std::string account_text(account);
    const std::string label = service_text + " (" + account_text + ")";
    std::unique_ptr<GHashTable, TableUnref> attributes(secret_attributes_build(
        item_schema(), "service", service_text.c_str(), "account", account_text.c_str(), nullptr));
    // The value copies the text into the library's own memory, which it zeroes when freed.
    std::unique_ptr<SecretValue, ValueUnref> secret(
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    ErrorHolder error;
    const gboolean stored =
        secret_service_store_sync(service->get(), item_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), secret.get(), nullptr, error.out());
    if (error.error != nullptr) return std::unexpected(error.to_error());
    if (!stored)
      return std::unexpected(KeychainError{KeychainError::Kind::Failed, "the item was not stored"});
    return {};
  }

  std::expected<std::vector<std::string>, KeychainError> accounts(std::string_view service_name) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    const std::string service_text(service_name);
    std::unique_ptr<GHashTable, TableUnref> attributes(
        secret_attributes_build(item_schema(), "service", service_text.c_str(), nullptr));
    // Attributes are not secret: they are read without unlocking, so the search never prompts.
    auto items = search(service->get(), attributes.get(), SECRET_SEARCH_NONE);
    if (!items) return std::unexpected(items.error());
    std::vector<std::string> found;
    for (GList* node = items->get(); node != nullptr; node = node->next) {
      std::unique_ptr<GHashTable, TableUnref> item_attributes(
          secret_item_get_attributes(static_cast<SecretItem*>(node->data)));
      const auto* account =
          item_attributes != nullptr
              ? static_cast<const gchar*>(g_hash_table_lookup(item_attributes.get(), "account"))
              : nullptr;
      if (account != nullptr) found.emplace_back(account);
    }
    return found;
  }

  std::expected<void, KeychainError> remove(std::string_view service_name,
                                            std::string_view account) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    auto items =
        find_items(service->get(), std::string(service_name), std::string(account), SECRET_SEARCH_UNLOCK);
    if (!items) return std::unexpected(items.error());
    for (GList* node = items->get(); node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (secret_item_get_locked(item)) {
        return std::unexpected(KeychainError{KeychainError::Kind::Unavailable, std::string(kLocked)});
      }
      ErrorHolder error;
      if (!secret_item_delete_sync(item, nullptr, error.out())) {
        if (error.error != nullptr) return std::unexpected(error.to_error());
        return std::unexpected(KeychainError{KeychainError::Kind::Failed, "the item was not deleted"});
      }
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<Store> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace ombrel::keychain
