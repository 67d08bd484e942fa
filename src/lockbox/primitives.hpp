// The OpenSSL primitives the lockbox is built from: SHA-256, HKDF-SHA-256, X25519, ChaCha20-Poly1305.
// Every function leaves no secret behind in buffers of its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "lockbox/secure_bytes.hpp"

namespace ombrel::lockbox {

inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

using Digest = std::array<std::uint8_t, kSha256Size>;
using PublicKey = std::array<std::uint8_t, kX25519KeySize>;

Digest sha256(std::span<const std::uint8_t> data);

// RFC 5869. An empty salt counts as a string of zeros the digest's length.
SecureBytes hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
// Nothing when the length exceeds 255 blocks or the key is refused.
std::optional<SecureBytes> hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                                       std::size_t length);

// X25519 with the base point (RFC 7748; the scalar is clamped). Nothing when the key is refused.
std::optional<PublicKey> x25519_public_key(std::span<const std::uint8_t> secret);
// X25519 of a secret scalar and a peer's point. Nothing for a key of the wrong size and for the
// all-zero result of a small-order point.
std::optional<SecureBytes> x25519(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> peer);

// RFC 8439 AEAD open: the ciphertext ends with its 16-byte tag. Nothing when the tag does not verify.
std::optional<SecureBytes> chacha20_poly1305_open(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> nonce,
                                                  std::span<const std::uint8_t> aad,
                                                  std::span<const std::uint8_t> ciphertext);

// Bytes from the system's secure random source; nothing when it fails.
std::optional<SecureBytes> random_secret(std::size_t size);

}  // namespace ombrel::lockbox
