/*
 * Wraps OpenSSL's EVP calls so that callers deal only in byte views, optionals and zeroing
 * buffers. Each operation checks its sizes before handing pointers to OpenSSL, and a refused input
 * or failed call comes back as an empty optional with no reason given. OpenSSL objects sit in
 * owning pointers, so an early return frees them. The functions share no changing state and can be
 * called in any order.
 */
#include "lockbox/primitives.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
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
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL takes non-const pointers for input parameters; it never writes through them.
void* mutable_ptr(core::ByteView bytes) {
  // An empty view may hold a null pointer, so a static byte stands in to keep the result non-null;
  // the length passed with it must still be zero.
  static std::uint8_t empty = 0;
  return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

// EVP lengths are int: a larger size would be cut or turn negative in the casts below.
bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

}  // namespace

std::optional<PublicKey> x25519_public_key(core::ByteView secret) {
  if (secret.size() != kX25519KeySize) return std::nullopt;
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!key) return std::nullopt;
  PublicKey pub{};
  std::size_t length = pub.size();
  // The length goes in as the room available and comes back as the bytes written, hence the second
  // check.
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &length) != 1 || length != pub.size()) {
    return std::nullopt;
  }
  return pub;
}

std::optional<core::SecureBuffer> x25519(core::ByteView secret, core::ByteView peer) {
  if (secret.size() != kX25519KeySize || peer.size() != kX25519KeySize) return std::nullopt;
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  PkeyPtr other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!own || !other) return std::nullopt;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  // The peer can only be set once the context has been initialised for derivation.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1) {
    return std::nullopt;
  }
  core::SecureBuffer shared(kX25519KeySize);
  std::size_t length = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != kX25519KeySize)
    return std::nullopt;
  // OpenSSL already refuses it; the check stays in case a provider does not.
  const std::array<std::uint8_t, kX25519KeySize> zeros{};
  // The comparison takes the same time wherever the bytes differ, so its duration tells nothing
  // about the secret.
  if (CRYPTO_memcmp(shared.data(), zeros.data(), zeros.size()) == 0) return std::nullopt;
  return shared;
}

std::optional<core::SecureBuffer> chacha20_poly1305_open(core::ByteView key, core::ByteView nonce,
                                                         core::ByteView aad, core::ByteView ciphertext) {
  if (key.size() != kAeadKeySize || nonce.size() != kAeadNonceSize || ciphertext.size() < kAeadTagSize ||
      !fits_int(ciphertext.size()) || !fits_int(aad.size())) {
    return std::nullopt;
  }
  // The size check above keeps this from wrapping: 48 bytes give a body of 32 with the tag at
  // offset 32, and 16 bytes give an empty body.
  const std::size_t body = ciphertext.size() - kAeadTagSize;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // The cipher is chosen first, then the nonce length, and only then are key and nonce loaded,
  // since the length must be known when the nonce is read.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  int written = 0;
  // A null output marks these bytes as associated data, which must go in before any ciphertext.
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  // Until the final call succeeds this holds unauthenticated plaintext, so every failure path
  // drops it instead of returning it.
  core::SecureBuffer plain(body);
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
  // The tag is verified here, so it has to be set beforehand. The call overwrites the written
  // count, which is why the body's count was saved in total.
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &written) != 1) return std::nullopt;
  if (static_cast<std::size_t>(total + written) != body) return std::nullopt;
  return plain;
}

// Sizes are summed first so that the buffer is allocated once and no secret is moved by growth.
core::SecureBuffer concat_secret(std::initializer_list<core::ByteView> pieces) {
  std::size_t total = 0;
  for (const auto piece : pieces) total += piece.size();
  core::SecureBuffer out(total);
  std::size_t at = 0;
  for (const auto piece : pieces) {
    // An empty piece may have a null pointer, which memcpy must not be given even for zero bytes.
    if (piece.empty()) continue;
    std::memcpy(out.data() + at, piece.data(), piece.size());
    at += piece.size();
  }
  return out;
}

}  // namespace ombrel::lockbox
