// This computer's lock key: the X25519 key pair that phone and web seal passwords to, its
// identifier and the lock code the person compares on both sides.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/secure_buffer.hpp"
#include "lockbox/primitives.hpp"

namespace ombrel::lockbox {

// Hashed in front of the public key for both the key id and the lock code; shared with every sealing side.
inline constexpr std::string_view kKeyLabel = "ombrel-lockbox-key-v1";

struct LockKey {
  std::string device_id;
  core::SecureBuffer secret;  // 32 bytes
  PublicKey public_key{};
};

// A fresh key pair from 32 random bytes (the KEM's DeriveKeyPair); no device id. Nothing when the
// random source or the derivation fails.
std::optional<LockKey> derive_key_pair();

// The key pair whose secret is given, the public key recomputed. Nothing for a secret that is not 32 bytes.
std::optional<LockKey> key_from_secret(std::string device_id, core::ByteView secret);

// Lower-case hexadecimal SHA-256 of the key label followed by the public key: 64 characters.
std::string key_id(const PublicKey& public_key);

// The first 60 bits of the same digest as twelve Crockford base-32 symbols, "XXXX-XXXX-XXXX".
std::string lock_code(const PublicKey& public_key);

}  // namespace ombrel::lockbox
