#include "lockbox/hpke.hpp"

namespace ombrel::lockbox {
namespace {

constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr std::uint8_t kModeBase = 0x00;

}  // namespace

SecureBytes labeled_extract(std::string_view suite_id, std::span<const std::uint8_t> salt,
                            std::string_view label, std::span<const std::uint8_t> ikm) {
  SecureBytes labeled_ikm;
  labeled_ikm.append(kVersionLabel);
  labeled_ikm.append(suite_id);
  labeled_ikm.append(label);
  labeled_ikm.append(ikm);
  return hkdf_extract(salt, labeled_ikm.span());
}

std::optional<SecureBytes> labeled_expand(std::string_view suite_id, std::span<const std::uint8_t> prk,
                                          std::string_view label, std::span<const std::uint8_t> info,
                                          std::size_t length) {
  if (length > 0xFFFF) return std::nullopt;
  const std::uint8_t length_bytes[2] = {static_cast<std::uint8_t>(length >> 8),
                                        static_cast<std::uint8_t>(length & 0xFF)};
  SecureBytes labeled_info;
  labeled_info.append(length_bytes);
  labeled_info.append(kVersionLabel);
  labeled_info.append(suite_id);
  labeled_info.append(label);
  labeled_info.append(info);
  return hkdf_expand(prk, labeled_info.span(), length);
}

std::optional<KeyPair> derive_key_pair_from_ikm(std::span<const std::uint8_t> ikm) {
  if (ikm.size() < kX25519KeySize) return std::nullopt;
  const SecureBytes dkp_prk = labeled_extract(kKemSuiteId, {}, "dkp_prk", ikm);
  if (dkp_prk.empty()) return std::nullopt;
  auto secret = labeled_expand(kKemSuiteId, dkp_prk.span(), "sk", {}, kX25519KeySize);
  if (!secret) return std::nullopt;
  const auto public_key = x25519_public_key(secret->span());
  if (!public_key) return std::nullopt;
  return KeyPair{std::move(*secret), *public_key};
}

std::optional<SecureBytes> decap(std::span<const std::uint8_t> enc, std::span<const std::uint8_t> secret) {
  const auto dh = x25519(secret, enc);
  if (!dh) return std::nullopt;
  const auto recipient_public = x25519_public_key(secret);
  if (!recipient_public) return std::nullopt;
  SecureBytes kem_context;
  kem_context.append(enc);
  kem_context.append(*recipient_public);
  const SecureBytes eae_prk = labeled_extract(kKemSuiteId, {}, "eae_prk", dh->span());
  if (eae_prk.empty()) return std::nullopt;
  return labeled_expand(kKemSuiteId, eae_prk.span(), "shared_secret", kem_context.span(), kSha256Size);
}

std::optional<HpkeContext> setup_base_recipient(std::span<const std::uint8_t> enc,
                                                std::span<const std::uint8_t> secret,
                                                std::span<const std::uint8_t> info) {
  const auto shared_secret = decap(enc, secret);
  if (!shared_secret) return std::nullopt;

  const SecureBytes psk_id_hash = labeled_extract(kHpkeSuiteId, {}, "psk_id_hash", {});
  const SecureBytes info_hash = labeled_extract(kHpkeSuiteId, {}, "info_hash", info);
  if (psk_id_hash.empty() || info_hash.empty()) return std::nullopt;
  SecureBytes context;
  const std::uint8_t mode[1] = {kModeBase};
  context.append(mode);
  context.append(psk_id_hash.span());
  context.append(info_hash.span());

  const SecureBytes schedule_secret = labeled_extract(kHpkeSuiteId, shared_secret->span(), "secret", {});
  if (schedule_secret.empty()) return std::nullopt;
  auto key = labeled_expand(kHpkeSuiteId, schedule_secret.span(), "key", context.span(), kAeadKeySize);
  auto base_nonce =
      labeled_expand(kHpkeSuiteId, schedule_secret.span(), "base_nonce", context.span(), kAeadNonceSize);
  auto exporter_secret =
      labeled_expand(kHpkeSuiteId, schedule_secret.span(), "exp", context.span(), kSha256Size);
  if (!key || !base_nonce || !exporter_secret) return std::nullopt;
  return HpkeContext{std::move(*key), std::move(*base_nonce), std::move(*exporter_secret)};
}

std::optional<SecureBytes> open_base(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> enc,
                                     std::span<const std::uint8_t> ciphertext,
                                     std::span<const std::uint8_t> aad, std::span<const std::uint8_t> info) {
  if (ciphertext.size() < kAeadTagSize) return std::nullopt;
  const auto context = setup_base_recipient(enc, secret, info);
  if (!context) return std::nullopt;
  // Sequence number 0: the nonce is the base nonce itself.
  return chacha20_poly1305_open(context->key.span(), context->base_nonce.span(), aad, ciphertext);
}

std::optional<SecureBytes> hpke_open(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> enc,
                                     std::span<const std::uint8_t> ciphertext,
                                     std::span<const std::uint8_t> aad) {
  return open_base(secret, enc, ciphertext, aad, as_bytes(kLockboxInfo));
}

}  // namespace ombrel::lockbox
