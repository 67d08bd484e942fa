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

// The same write in two steps, for a caller that takes it on in a section of its own (the gate of the
// key's pairing) and waits for it after: begin_store_lock_key never waits on the keychain.
keychain::PendingWrite begin_store_lock_key(const keychain::Keychain& keychain, const LockKey& key);
std::expected<void, std::string> finish_store_lock_key(keychain::PendingWrite write);

}  // namespace ombrel::lockbox
