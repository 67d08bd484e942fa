#include "lockbox/lock_key.hpp"

#include <utility>

#include "lockbox/hpke.hpp"

namespace ombrel::lockbox {
namespace {

Digest key_digest(const PublicKey& public_key) {
  SecureBytes input;
  input.append(kKeyLabel);
  input.append(public_key);
  return sha256(input.span());
}

}  // namespace

std::optional<LockKey> derive_key_pair() {
  auto ikm = random_secret(kX25519KeySize);
  if (!ikm) return std::nullopt;
  auto pair = derive_key_pair_from_ikm(ikm->span());
  if (!pair) return std::nullopt;
  return LockKey{{}, std::move(pair->secret), pair->public_key};
}

std::optional<LockKey> key_from_secret(std::string device_id, std::span<const std::uint8_t> secret) {
  const auto public_key = x25519_public_key(secret);
  if (!public_key) return std::nullopt;
  return LockKey{std::move(device_id), SecureBytes(secret), *public_key};
}

std::string key_id(const PublicKey& public_key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kSha256Size);
  for (const auto byte : key_digest(public_key)) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
  }
  return out;
}

std::string lock_code(const PublicKey& public_key) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  const Digest digest = key_digest(public_key);
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | digest[static_cast<std::size_t>(i)];
  std::string code;
  for (int symbol = 0; symbol < 12; ++symbol) {
    if (symbol == 4 || symbol == 8) code.push_back('-');
    code.push_back(kAlphabet[(bits >> (59 - 5 * symbol)) & 0x1F]);
  }
  return code;
}

}  // namespace ombrel::lockbox
