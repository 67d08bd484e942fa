#include "core/crypto/hmac.hpp"

#include <openssl/evp.h>

#include "core/crypto/openssl_error.hpp"

namespace ombrel::core {

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  Sha256Digest out{};
  std::size_t length = 0;
  // A zero-length key is valid HMAC; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* key_bytes = key.empty() ? &kEmpty : key.data();
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_bytes, key.size(), data.data(), data.size(),
                out.data(), out.size(), &length) == nullptr ||
      length != out.size()) {
    openssl_fatal("HMAC-SHA-256");
  }
  return out;
}

}  // namespace ombrel::core
