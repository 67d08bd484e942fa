/*
 * Opens a sealed message with the recipient's secret and the sender's encapsulated key. hpke_open
 * goes through open_base to setup_base_recipient, which takes the shared secret from decap and
 * runs the key schedule; the HKDF steps on the way go through labeled_extract and labeled_expand.
 * A failed step ends the whole opening with nothing. No state is kept between calls.
 */
#include "lockbox/hpke.hpp"

#include "core/crypto/hkdf.hpp"

namespace ombrel::lockbox {
namespace {

constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr std::uint8_t kModeBase = 0x00;

}  // namespace

core::SecureBuffer labeled_extract(std::string_view suite_id, core::ByteView salt, std::string_view label,
                                   core::ByteView ikm) {
  // The prefix ties the output to one suite and one label, so the same input under "eae_prk" and
  // "secret" gives unrelated values. The order of the parts must match the sealing side, or the
  // two derive different keys.
  const core::SecureBuffer labeled_ikm =
      concat_secret({core::as_bytes(kVersionLabel), core::as_bytes(suite_id), core::as_bytes(label), ikm});
  return core::hkdf_extract(salt, labeled_ikm.view());
}

std::optional<core::SecureBuffer> labeled_expand(std::string_view suite_id, core::ByteView prk,
                                                 std::string_view label, core::ByteView info,
                                                 std::size_t length) {
  // The length is written into the expand input as two bytes, so a larger one could not be
  // represented there.
  if (length > 0xFFFF) return std::nullopt;
  // High byte first: a length of 32 becomes 00 20.
  const std::uint8_t length_bytes[2] = {static_cast<std::uint8_t>(length >> 8),
                                        static_cast<std::uint8_t>(length & 0xFF)};
  const core::SecureBuffer labeled_info = concat_secret(
      {length_bytes, core::as_bytes(kVersionLabel), core::as_bytes(suite_id), core::as_bytes(label), info});
  auto okm = core::hkdf_expand(prk, labeled_info.view(), length);
  if (!okm) return std::nullopt;
  return std::move(*okm);
}

std::optional<KeyPair> derive_key_pair_from_ikm(core::ByteView ikm) {
  if (ikm.size() < kX25519KeySize) return std::nullopt;
  const core::SecureBuffer dkp_prk = labeled_extract(kKemSuiteId, {}, "dkp_prk", ikm);
  // labeled_extract has no optional to return, so an empty buffer is taken as its failure and must
  // be checked before expanding.
  if (dkp_prk.empty()) return std::nullopt;
  auto secret = labeled_expand(kKemSuiteId, dkp_prk.view(), "sk", {}, kX25519KeySize);
  if (!secret) return std::nullopt;
  const auto public_key = x25519_public_key(secret->view());
  if (!public_key) return std::nullopt;
  return KeyPair{std::move(*secret), *public_key};
}

std::optional<core::SecureBuffer> decap(core::ByteView enc, core::ByteView secret) {
  const auto dh = x25519(secret, enc);
  if (!dh) return std::nullopt;
  const auto recipient_public = x25519_public_key(secret);
  if (!recipient_public) return std::nullopt;
  // Both public keys enter the context, which binds the shared secret to this encapsulated key and
  // this recipient. The recipient's key is recomputed from the secret rather than passed in, so
  // the two cannot disagree.
  const core::SecureBuffer kem_context = concat_secret({enc, *recipient_public});
  const core::SecureBuffer eae_prk = labeled_extract(kKemSuiteId, {}, "eae_prk", dh->view());
  if (eae_prk.empty()) return std::nullopt;
  return labeled_expand(kKemSuiteId, eae_prk.view(), "shared_secret", kem_context.view(), kSha256Size);
}

std::optional<HpkeContext> setup_base_recipient(core::ByteView enc, core::ByteView secret,
                                                core::ByteView info) {
  const auto shared_secret = decap(enc, secret);
  if (!shared_secret) return std::nullopt;

  // Base mode has no PSK id, yet the hash of the empty id is still part of the context; leaving it
  // out would change all the derived keys.
  const core::SecureBuffer psk_id_hash = labeled_extract(kHpkeSuiteId, {}, "psk_id_hash", {});
  const core::SecureBuffer info_hash = labeled_extract(kHpkeSuiteId, {}, "info_hash", info);
  if (psk_id_hash.empty() || info_hash.empty()) return std::nullopt;
  const std::uint8_t mode[1] = {kModeBase};
  // One mode byte followed by two SHA-256 sized hashes: 1 + 32 + 32 = 65 bytes.
  const core::SecureBuffer context = concat_secret({mode, psk_id_hash.view(), info_hash.view()});

  // The shared secret is the salt here, and the empty PSK is the keying material; swapping them
  // gives other keys.
  const core::SecureBuffer schedule_secret =
      labeled_extract(kHpkeSuiteId, shared_secret->view(), "secret", {});
  if (schedule_secret.empty()) return std::nullopt;
  // The three outputs share one secret and one context, and only their labels and lengths keep
  // them apart.
  auto key = labeled_expand(kHpkeSuiteId, schedule_secret.view(), "key", context.view(), kAeadKeySize);
  auto base_nonce =
      labeled_expand(kHpkeSuiteId, schedule_secret.view(), "base_nonce", context.view(), kAeadNonceSize);
  auto exporter_secret =
      labeled_expand(kHpkeSuiteId, schedule_secret.view(), "exp", context.view(), kSha256Size);
  if (!key || !base_nonce || !exporter_secret) return std::nullopt;
  return HpkeContext{std::move(*key), std::move(*base_nonce), std::move(*exporter_secret)};
}

std::optional<core::SecureBuffer> open_base(core::ByteView secret, core::ByteView enc,
                                            core::ByteView ciphertext, core::ByteView aad,
                                            core::ByteView info) {
  // A ciphertext of exactly the tag size passes, as it stands for an empty plaintext. The check
  // comes before the key derivation, so a short input costs no curve work.
  if (ciphertext.size() < kAeadTagSize) return std::nullopt;
  const auto context = setup_base_recipient(enc, secret, info);
  if (!context) return std::nullopt;
  // Sequence number 0: the nonce is the base nonce itself.
  return chacha20_poly1305_open(context->key.view(), context->base_nonce.view(), aad, ciphertext);
}

std::optional<core::SecureBuffer> hpke_open(core::ByteView secret, core::ByteView enc,
                                            core::ByteView ciphertext, core::ByteView aad) {
  return open_base(secret, enc, ciphertext, aad, core::as_bytes(kLockboxInfo));
}

}  // namespace ombrel::lockbox
