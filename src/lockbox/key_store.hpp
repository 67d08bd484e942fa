// The lock key's keychain item "lockbox-key": {device_id, sk} as compact JSON, the secret in hex.
#pragma once

#include <expected>
#include <string>

#include "keychain/keychain.hpp"
#include "lockbox/lock_key.hpp"

namespace ombrel::lockbox {

// A read with the keychain's deadline. A keychain that failed is Unanswered, like one that did not
// answer in time: neither means the key is gone.
struct LockKeyRead {
  enum class Kind : std::uint8_t { Usable, NoUsableKey, Unanswered };
  Kind kind = Kind::NoUsableKey;
  std::optional<LockKey> key;  // for Usable
};

// The stored key when it belongs to this device id and its secret is 32 bytes of hex.
LockKeyRead read_lock_key(const keychain::Keychain& keychain, const std::string& device_id);

// Writes the item, replacing whatever it held. The error text names no secret.
std::expected<void, std::string> store_lock_key(const keychain::Keychain& keychain, const LockKey& key);

}  // namespace ombrel::lockbox
