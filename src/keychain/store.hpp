// The keychain access layer: one generic-password item per (service, account), read, written and
// deleted through a small interface. A read keeps its three outcomes apart: found (a value),
// missing (no item) and failed (the platform could not answer), so that no caller mistakes a
// failure for an absent secret. Never a plaintext fallback.
//
//   make_secret_service_store()   the Linux implementation, on libsecret (Secret Service over D-Bus)
//   fakes::FakeKeychainStore      in-memory, for tests (tests/fakes/keychain), can hang and fail
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/secure_buffer.hpp"

namespace ombrel::keychain {

struct KeychainError {
  enum class Kind {
    Unavailable,  // the item could not be opened: no keychain service, a locked keyring, a refused unlock
    Failed,       // the keychain answered with an error
    TimedOut,     // no answer within the wait limit; a write may still land later
  };
  Kind kind = Kind::Failed;
  // The platform's own wording.
  std::string detail;

  // "keychain unavailable: {}" for Unavailable; the platform's wording otherwise.
  std::string text() const;
};

// Found: a value (possibly empty: callers decide what an empty item means), zeroed when released.
// Missing: nullopt, only when the keychain answered that no such item exists; an item it could not open
// (a locked keyring whose unlock was refused) is an error.
using ReadResult = std::expected<std::optional<core::SecureBuffer>, KeychainError>;

class Store {
 public:
  virtual ~Store() = default;
  // All four may block (an unanswered access prompt) and are safe to call from any thread.
  virtual ReadResult get(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its value.
  virtual std::expected<void, KeychainError> set(std::string_view service, std::string_view account,
                                                 std::string_view value) = 0;
  // A missing item is no error.
  virtual std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) = 0;
  // The accounts of every item of this service that this program wrote, in no particular order: the items are
  // found by their attributes, so one whose account no file names is found too. Items of a locked keyring
  // are found without unlocking it.
  virtual std::expected<std::vector<std::string>, KeychainError> accounts(std::string_view service) = 0;
};

// The Secret Service store (libsecret): items in the default collection, attributes
// "service" and "account".
std::shared_ptr<Store> make_secret_service_store();

}  // namespace ombrel::keychain
