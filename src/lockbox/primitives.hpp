// The OpenSSL primitives the lockbox adds to the core kit: X25519 and ChaCha20-Poly1305.
// Every secret result lives in a buffer that is zeroed on release.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/bytes.hpp"
#include "core/crypto/secure_buffer.hpp"

namespace ombrel::lockbox {

inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

using PublicKey = std::array<std::uint8_t, kX25519KeySize>;

// X25519 with the base point (RFC 7748; the scalar is clamped). Nothing when the key is refused.
std::optional<PublicKey> x25519_public_key(core::ByteView secret);
// X25519 of a secret scalar and a peer's point. Nothing for a key of the wrong size and for the
// all-zero result of a small-order point.
std::optional<core::SecureBuffer> x25519(core::ByteView secret, core::ByteView peer);

// RFC 8439 AEAD open: the ciphertext ends with its 16-byte tag. Nothing when the tag does not verify.
std::optional<core::SecureBuffer> chacha20_poly1305_open(core::ByteView key, core::ByteView nonce,
                                                         core::ByteView aad, core::ByteView ciphertext);

// The pieces one after another in one zeroing buffer.
core::SecureBuffer concat_secret(std::initializer_list<core::ByteView> pieces);

}  // namespace ombrel::lockbox
