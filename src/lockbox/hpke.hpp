// HPKE base mode (RFC 9180) for one suite: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// ChaCha20-Poly1305. Only the recipient's side: this computer opens what the phone sealed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lockbox/primitives.hpp"
#include "lockbox/secure_bytes.hpp"

namespace ombrel::lockbox {

// The lockbox's fixed HPKE info and the first line of every box's associated data; shared with
// every sealing side.
inline constexpr std::string_view kLockboxInfo = "ombrel-lockbox-v1";

// Suite identifiers of the two stages: "KEM" + kem id, "HPKE" + kem, kdf and aead ids.
inline constexpr std::string_view kKemSuiteId{"KEM\x00\x20", 5};
inline constexpr std::string_view kHpkeSuiteId{"HPKE\x00\x20\x00\x01\x00\x03", 10};

// LabeledExtract(salt, label, ikm) = Extract(salt, "HPKE-v1" || suite || label || ikm).
SecureBytes labeled_extract(std::string_view suite_id, std::span<const std::uint8_t> salt,
                            std::string_view label, std::span<const std::uint8_t> ikm);
// LabeledExpand(prk, label, info, L) = Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite || label || info, L).
std::optional<SecureBytes> labeled_expand(std::string_view suite_id, std::span<const std::uint8_t> prk,
                                          std::string_view label, std::span<const std::uint8_t> info,
                                          std::size_t length);

struct KeyPair {
  SecureBytes secret;
  PublicKey public_key{};
};

// DeriveKeyPair of the KEM from 32 or more bytes of input keying material.
std::optional<KeyPair> derive_key_pair_from_ikm(std::span<const std::uint8_t> ikm);

// Decap: the KEM shared secret for an encapsulated key and the recipient's secret.
std::optional<SecureBytes> decap(std::span<const std::uint8_t> enc, std::span<const std::uint8_t> secret);

struct HpkeContext {
  SecureBytes key;
  SecureBytes base_nonce;
  SecureBytes exporter_secret;
};

// SetupBaseR: decapsulation and the key schedule with empty PSK and PSK id.
std::optional<HpkeContext> setup_base_recipient(std::span<const std::uint8_t> enc,
                                                std::span<const std::uint8_t> secret,
                                                std::span<const std::uint8_t> info);

// Single-shot OpenBase (sequence number 0) with the given info.
std::optional<SecureBytes> open_base(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> enc,
                                     std::span<const std::uint8_t> ciphertext,
                                     std::span<const std::uint8_t> aad, std::span<const std::uint8_t> info);

// Single-shot OpenBase with the lockbox info.
std::optional<SecureBytes> hpke_open(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> enc,
                                     std::span<const std::uint8_t> ciphertext,
                                     std::span<const std::uint8_t> aad);

}  // namespace ombrel::lockbox
