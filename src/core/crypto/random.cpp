/*
 * Fills memory from OpenSSL's random generator and reports a failure as text instead of ending the
 * process. Both allocating functions size a buffer first and hand it to the same fill loop; a
 * partly filled buffer is never returned.
 */
#include "core/crypto/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "core/crypto/openssl_error.hpp"

namespace ombrel::core {

std::expected<void, std::string> fill_secure_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int length, so larger requests are split: 3 GiB goes as 2147483647 bytes
    // and then 1073741825.
    const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      return std::unexpected("the secure random source failed: " + openssl_error_text());
    }
    out = out.subspan(chunk);
  }
  return {};
}

std::expected<Bytes, std::string> secure_random_bytes(std::size_t count) {
  Bytes bytes(count);
  if (auto filled = fill_secure_random(bytes); !filled) return std::unexpected(filled.error());
  return bytes;
}

std::expected<SecureBuffer, std::string> secure_random_secret(std::size_t count) {
  SecureBuffer secret(count);
  // On failure the buffer's destructor zeroes whatever was already written.
  if (auto filled = fill_secure_random(secret.span()); !filled) return std::unexpected(filled.error());
  return secret;
}

}  // namespace ombrel::core
