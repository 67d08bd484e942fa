/*
 * Makes new lock keys, rebuilds them from a stored secret and names them for people and programs.
 * The key id and the lock code come from the same labelled digest, so both can be recomputed from
 * the public key alone.
 */
#include "lockbox/lock_key.hpp"

#include <utility>

#include "core/crypto/digest.hpp"
#include "core/crypto/random.hpp"
#include "core/encoding/hex.hpp"
#include "lockbox/hpke.hpp"

namespace ombrel::lockbox {
namespace {

core::Sha256Digest key_digest(const PublicKey& public_key) {
  return core::Sha256().update(kKeyLabel).update(public_key).finish();
}

}  // namespace

std::optional<LockKey> derive_key_pair() {
  auto ikm = core::secure_random_secret(kX25519KeySize);
  if (!ikm) return std::nullopt;
  auto pair = derive_key_pair_from_ikm(ikm->view());
  if (!pair) return std::nullopt;
  // The device id stays empty; ensure_lock_key fills it in before storing the key.
  return LockKey{{}, std::move(pair->secret), pair->public_key};
}

std::optional<LockKey> key_from_secret(std::string device_id, core::ByteView secret) {
  const auto public_key = x25519_public_key(secret);
  if (!public_key) return std::nullopt;
  return LockKey{std::move(device_id), core::SecureBuffer::copy_of(secret), *public_key};
}

std::string key_id(const PublicKey& public_key) { return core::hex_lower(key_digest(public_key)); }
std::string lock_code(const PublicKey& public_key) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  const core::Sha256Digest digest = key_digest(public_key);
  std::uint64_t bits = 0;
  // The first digest byte ends up in the top eight bits.
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | digest[static_cast<std::size_t>(i)];
  std::string code;
  // The shift runs from 59 down to 4, so the lowest 4 of the 64 bits go unused. A digest starting
  // with byte 0x08 has 00001 as its top five bits, so its code starts with "1".
  for (int symbol = 0; symbol < 12; ++symbol) {
    if (symbol == 4 || symbol == 8) code.push_back('-');
    code.push_back(kAlphabet[(bits >> (59 - 5 * symbol)) & 0x1F]);
  }
  return code;
}

}  // namespace ombrel::lockbox
