/*
 * Hashes bytes through OpenSSL's EVP interface, in one call or piece by piece. The one-shot
 * functions share a template, while the streaming hasher keeps one OpenSSL context for its whole
 * life. An OpenSSL failure ends the process, so callers have no error to handle.
 */
#include "core/crypto/digest.hpp"

#include <openssl/evp.h>

#include "core/crypto/openssl_error.hpp"

namespace ombrel::core {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* algorithm, ByteView data, const char* what) {
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  // The array's size must equal the algorithm's digest length, 32 for SHA-256 and 20 for SHA-1; a
  // mismatched pair ends here.
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, algorithm, nullptr) != 1 || length != N) {
    openssl_fatal(what);
  }
  return out;
}

}  // namespace

Sha256Digest sha256(ByteView data) { return digest<32>(EVP_sha256(), data, "SHA-256"); }
Sha256Digest sha256(std::string_view text) { return sha256(as_bytes(text)); }
Sha1Digest sha1(ByteView data) { return digest<20>(EVP_sha1(), data, "SHA-1"); }
Sha1Digest sha1(std::string_view text) { return sha1(as_bytes(text)); }

struct Sha256::Context {
  EVP_MD_CTX* context = nullptr;
  ~Context() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->context = EVP_MD_CTX_new();
  if (context_->context == nullptr || EVP_DigestInit_ex(context_->context, EVP_sha256(), nullptr) != 1) {
    openssl_fatal("SHA-256 start");
  }
}

// Defaulted here because unique_ptr needs the complete Context to delete it. A moved-from hasher
// has no context, so it may only be assigned to or destroyed.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Sha256& Sha256::update(ByteView data) {
  if (EVP_DigestUpdate(context_->context, data.data(), data.size()) != 1) openssl_fatal("SHA-256 update");
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int length = 0;
  // Finalizing must come before the new init, which readies the same context for the next message.
  if (EVP_DigestFinal_ex(context_->context, out.data(), &length) != 1 || length != out.size() ||
      EVP_DigestInit_ex(context_->context, EVP_sha256(), nullptr) != 1) {
    openssl_fatal("SHA-256 finish");
  }
  return out;
}

}  // namespace ombrel::core
