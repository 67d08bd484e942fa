// The keychain on Linux: generic-password items of the Secret Service, through libsecret.
//
// The lookups go through the service's item search rather than libsecret's password shortcuts: those
// answer "nothing" for an item that exists in a keyring that stayed locked (its unlock prompt was
// dismissed or failed), which would read a locked keyring as a missing secret. The search of a service's
// accounts and the deletes work on the items' paths, so that an item deleted meanwhile (by another thread of
// ours, or another program) is passed over as gone instead of failing the whole call.
// libsecret marks its path calls as unstable API, hence the define.
#define SECRET_API_SUBJECT_TO_CHANGE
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

// A call on an item's path found no item there: it was deleted since the search that named it. The keyring
// daemon answers such a call with "unknown method" ("Object does not exist at path"), libsecret the same
// when it opens the item.
bool item_gone(const GError* error) {
  return (error->domain == G_DBUS_ERROR &&
          (error->code == G_DBUS_ERROR_UNKNOWN_METHOD || error->code == G_DBUS_ERROR_UNKNOWN_OBJECT)) ||
         (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT);
}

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

struct StrvFree {
  void operator()(gchar** paths) const { g_strfreev(paths); }
};

using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;
using PathList = std::unique_ptr<gchar*, StrvFree>;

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

using Attributes = std::unique_ptr<GHashTable, TableUnref>;

Attributes item_attributes(const std::string& service_name, const std::string& account) {
  return Attributes(secret_attributes_build(item_schema(), "service", service_name.c_str(), "account",
                                            account.c_str(), nullptr));
}

// The paths of every item of this program's schema with these attributes, unlocked and locked, without
// unlocking any.
struct ItemPaths {
  PathList unlocked;
  PathList locked;
};

std::expected<ItemPaths, KeychainError> search_paths(SecretService* service, GHashTable* attributes) {
  ErrorHolder error;
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  secret_service_search_for_dbus_paths_sync(service, item_schema(), attributes, nullptr, &unlocked, &locked,
                                            error.out());
  ItemPaths paths{PathList(unlocked), PathList(locked)};
  if (error.error != nullptr) return std::unexpected(error.to_error());
  return paths;
}

std::vector<const gchar*> path_list(const PathList& paths) {
  std::vector<const gchar*> list;
  for (gchar** path = paths.get(); path != nullptr && *path != nullptr; ++path) list.push_back(*path);
  return list;
}

class SecretServiceStore final : public Store {
 public:
  ReadResult get(std::string_view service_name, std::string_view account) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    const auto attributes = item_attributes(std::string(service_name), std::string(account));
    auto items = search(service->get(), attributes.get(),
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
    const auto attributes = item_attributes(service_text, account_text);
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
    Attributes attributes(secret_attributes_build(item_schema(), "service", service_text.c_str(), nullptr));
    // Attributes are not secret: they are read without unlocking, so the search never prompts.
    auto paths = search_paths(service->get(), attributes.get());
    if (!paths) return std::unexpected(paths.error());
    std::vector<std::string> found;
    for (const auto& list : {&paths->unlocked, &paths->locked}) {
      for (const gchar* path : path_list(*list)) {
        ErrorHolder error;
        std::unique_ptr<SecretItem, ObjectUnref> item(
            secret_item_new_for_dbus_path_sync(service->get(), path, SECRET_ITEM_NONE, nullptr, error.out()));
        if (!item) {
          if (error.error != nullptr && item_gone(error.error)) continue;
          if (error.error != nullptr) return std::unexpected(error.to_error());
          return std::unexpected(KeychainError{KeychainError::Kind::Failed, "an item could not be opened"});
        }
        Attributes item_attributes(secret_item_get_attributes(item.get()));
        const auto* account =
            item_attributes != nullptr
                ? static_cast<const gchar*>(g_hash_table_lookup(item_attributes.get(), "account"))
                : nullptr;
        if (account != nullptr) found.emplace_back(account);
      }
    }
    return found;
  }

  std::expected<void, KeychainError> remove(std::string_view service_name,
                                            std::string_view account) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    const auto attributes = item_attributes(std::string(service_name), std::string(account));
    auto paths = search_paths(service->get(), attributes.get());
    if (!paths) return std::unexpected(paths.error());
    std::vector<std::string> items;
    for (const gchar* path : path_list(paths->unlocked)) items.emplace_back(path);
    if (paths->locked && *paths->locked != nullptr) {
      // Unlocking may prompt; a dismissed prompt leaves the items locked. The search unlocks them (its
      // own prompt is also freed when dismissed, which the path call's is not).
      auto found = search(service->get(), attributes.get(), SECRET_SEARCH_UNLOCK);
      if (!found) return std::unexpected(found.error());
      items.clear();
      for (GList* node = found->get(); node != nullptr; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (secret_item_get_locked(item)) {
          return std::unexpected(KeychainError{KeychainError::Kind::Unavailable, std::string(kLocked)});
        }
        items.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)));
      }
    }
    for (const auto& path : items) {
      ErrorHolder error;
      if (secret_service_delete_item_dbus_path_sync(service->get(), path.c_str(), nullptr, error.out()))
        continue;
      // Deleted meanwhile: that is what was asked for.
      if (error.error != nullptr && item_gone(error.error)) continue;
      if (error.error != nullptr) return std::unexpected(error.to_error());
      return std::unexpected(KeychainError{KeychainError::Kind::Failed, "the item was not deleted"});
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<Store> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace ombrel::keychain
