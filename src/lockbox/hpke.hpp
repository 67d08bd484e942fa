// HPKE base mode (RFC 9180) for one suite: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// ChaCha20-Poly1305. Only the recipient's side: this computer opens what the phone sealed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.hpp"
#include "core/crypto/secure_buffer.hpp"
#include "lockbox/primitives.hpp"

namespace ombrel::lockbox {

// The lockbox's fixed HPKE info and the first line of every box's associated data; shared with
// every sealing side.
inline constexpr std::string_view kLockboxInfo = "ombrel-lockbox-v1";

// Suite identifiers of the two stages: "KEM" + kem id, "HPKE" + kem, kdf and aead ids.
inline constexpr std::string_view kKemSuiteId{"KEM\x00\x20", 5};
inline constexpr std::string_view kHpkeSuiteId{"HPKE\x00\x20\x00\x01\x00\x03", 10};

// LabeledExtract(salt, label, ikm) = Extract(salt, "HPKE-v1" || suite || label || ikm).
core::SecureBuffer labeled_extract(std::string_view suite_id, core::ByteView salt, std::string_view label,
                                   core::ByteView ikm);
// LabeledExpand(prk, label, info, L) = Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite || label || info, L).
std::optional<core::SecureBuffer> labeled_expand(std::string_view suite_id, core::ByteView prk,
                                                 std::string_view label, core::ByteView info,
                                                 std::size_t length);

struct KeyPair {
  core::SecureBuffer secret;
  PublicKey public_key{};
};

// DeriveKeyPair of the KEM from 32 or more bytes of input keying material.
std::optional<KeyPair> derive_key_pair_from_ikm(core::ByteView ikm);

// Decap: the KEM shared secret for an encapsulated key and the recipient's secret.
std::optional<core::SecureBuffer> decap(core::ByteView enc, core::ByteView secret);

struct HpkeContext {
  core::SecureBuffer key;
  core::SecureBuffer base_nonce;
  core::SecureBuffer exporter_secret;
};

// SetupBaseR: decapsulation and the key schedule with empty PSK and PSK id.
std::optional<HpkeContext> setup_base_recipient(core::ByteView enc, core::ByteView secret,
                                                core::ByteView info);

// Single-shot OpenBase (sequence number 0) with the given info.
std::optional<core::SecureBuffer> open_base(core::ByteView secret, core::ByteView enc,
                                            core::ByteView ciphertext, core::ByteView aad,
                                            core::ByteView info);

// Single-shot OpenBase with the lockbox info.
std::optional<core::SecureBuffer> hpke_open(core::ByteView secret, core::ByteView enc,
                                            core::ByteView ciphertext, core::ByteView aad);

}  // namespace ombrel::lockbox
