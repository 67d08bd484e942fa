#include "lockbox/primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>

namespace ombrel::lockbox {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// OpenSSL takes non-const pointers for input parameters; it never writes through them.
void* mutable_ptr(std::span<const std::uint8_t> bytes) {
  static std::uint8_t empty = 0;
  return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

KdfCtxPtr new_hkdf() {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return nullptr;
  return KdfCtxPtr(EVP_KDF_CTX_new(kdf.get()));
}

bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

}  // namespace

Digest sha256(std::span<const std::uint8_t> data) {
  Digest digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

SecureBytes hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  const std::array<std::uint8_t, kSha256Size> zero_salt{};
  if (salt.empty()) salt = zero_salt;
  SecureBytes prk(kSha256Size);
  auto ctx = new_hkdf();
  int mode = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutable_ptr(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutable_ptr(salt), salt.size()),
      OSSL_PARAM_construct_end(),
  };
  if (!ctx || EVP_KDF_derive(ctx.get(), prk.data(), prk.size(), params) != 1) prk.clear();
  return prk;
}

std::optional<SecureBytes> hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                                       std::size_t length) {
  if (length == 0 || length > 255 * kSha256Size || prk.empty()) return std::nullopt;
  SecureBytes okm(length);
  auto ctx = new_hkdf();
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutable_ptr(prk), prk.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutable_ptr(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (!ctx || EVP_KDF_derive(ctx.get(), okm.data(), okm.size(), params) != 1) return std::nullopt;
  return okm;
}

std::optional<PublicKey> x25519_public_key(std::span<const std::uint8_t> secret) {
  if (secret.size() != kX25519KeySize) return std::nullopt;
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!key) return std::nullopt;
  PublicKey pub{};
  std::size_t length = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &length) != 1 || length != pub.size()) {
    return std::nullopt;
  }
  return pub;
}

std::optional<SecureBytes> x25519(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> peer) {
  if (secret.size() != kX25519KeySize || peer.size() != kX25519KeySize) return std::nullopt;
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  PkeyPtr other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!own || !other) return std::nullopt;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1) {
    return std::nullopt;
  }
  SecureBytes shared(kX25519KeySize);
  std::size_t length = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != kX25519KeySize)
    return std::nullopt;
  // OpenSSL already refuses it; the check stays in case a provider does not.
  const std::array<std::uint8_t, kX25519KeySize> zeros{};
  if (CRYPTO_memcmp(shared.data(), zeros.data(), zeros.size()) == 0) return std::nullopt;
  return shared;
}

std::optional<SecureBytes> chacha20_poly1305_open(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> nonce,
                                                  std::span<const std::uint8_t> aad,
                                                  std::span<const std::uint8_t> ciphertext) {
  if (key.size() != kAeadKeySize || nonce.size() != kAeadNonceSize || ciphertext.size() < kAeadTagSize ||
      !fits_int(ciphertext.size()) || !fits_int(aad.size())) {
    return std::nullopt;
  }
  const std::size_t body = ciphertext.size() - kAeadTagSize;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  int written = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  SecureBytes plain(body);
  int total = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &written, ciphertext.data(), static_cast<int>(body)) !=
        1) {
      return std::nullopt;
    }
    total = written;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize),
                          mutable_ptr(ciphertext.subspan(body))) != 1) {
    return std::nullopt;
  }
  std::uint8_t tail[16];
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &written) != 1) return std::nullopt;
  if (static_cast<std::size_t>(total + written) != body) return std::nullopt;
  return plain;
}

std::optional<SecureBytes> random_secret(std::size_t size) {
  SecureBytes bytes(size);
  if (!fits_int(size) || RAND_priv_bytes(bytes.data(), static_cast<int>(size)) != 1) return std::nullopt;
  return bytes;
}

}  // namespace ombrel::lockbox
