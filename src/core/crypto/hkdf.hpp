// HKDF with SHA-256 (RFC 5869): extract a pseudorandom key, expand it into output keying material.
//
//   auto prk = hkdf_extract(salt, input_key);            // 32 bytes; an empty salt means 32 zero bytes
//   auto okm = hkdf_expand(prk.view(), info, 32);        // at most 255 * 32 bytes
//   auto key = hkdf_sha256(salt, input_key, info, 32);   // both steps
//
// Every intermediate value lives in a SecureBuffer.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "core/bytes.hpp"
#include "core/crypto/secure_buffer.hpp"

namespace ombrel::core {

inline constexpr std::size_t kHkdfSha256MaxOutput = 255 * 32;

SecureBuffer hkdf_extract(ByteView salt, ByteView input_key);
// Fails only for a length above kHkdfSha256MaxOutput.
std::expected<SecureBuffer, std::string> hkdf_expand(ByteView pseudorandom_key, ByteView info,
                                                     std::size_t length);
std::expected<SecureBuffer, std::string> hkdf_sha256(ByteView salt, ByteView input_key, ByteView info,
                                                     std::size_t length);

}  // namespace ombrel::core
