/*
 * Derives keys in two HMAC steps: extract condenses the input key into a 32-byte pseudorandom key,
 * and expand stretches that into the requested length. Temporary HMAC results on the stack are
 * wiped once copied, and the other intermediates zero themselves on destruction.
 */
#include "core/crypto/hkdf.hpp"

#include <algorithm>
#include <string>

#include "core/crypto/hmac.hpp"

namespace ombrel::core {

SecureBuffer hkdf_extract(ByteView salt, ByteView input_key) {
  static constexpr std::uint8_t kZeroSalt[32] = {};
  auto prk = hmac_sha256(salt.empty() ? ByteView(kZeroSalt) : salt, input_key);
  auto out = SecureBuffer::copy_of(prk);
  // The HMAC result is a plain array that would otherwise stay on the stack.
  cleanse(prk);
  return out;
}

std::expected<SecureBuffer, std::string> hkdf_expand(ByteView pseudorandom_key, ByteView info,
                                                     std::size_t length) {
  if (length > kHkdfSha256MaxOutput) {
    return std::unexpected("HKDF-SHA-256 gives at most 8160 bytes, not " + std::to_string(length));
  }
  SecureBuffer out(length);
  // T(i) = HMAC(PRK, T(i-1) | info | i); the block holds T(i-1) | info | i.
  SecureBuffer block(32 + info.size() + 1);
  std::size_t previous = 0;
  std::size_t written = 0;
  // The length check keeps the 8-bit counter from wrapping before the output is full, since 255
  // rounds give 8160 bytes. For 80 bytes the rounds add 32, 32 and 16; for length 0 none runs.
  for (std::uint8_t counter = 1; written < length; ++counter) {
    // The first round has no previous block, so info starts at offset 0; later rounds put it at
    // offset 32, behind the previous HMAC.
    std::copy(info.begin(), info.end(), block.data() + previous);
    block.data()[previous + info.size()] = counter;
    auto t = hmac_sha256(pseudorandom_key, block.view().first(previous + info.size() + 1));
    const std::size_t take = std::min(t.size(), length - written);
    std::copy_n(t.begin(), take, out.data() + written);
    written += take;
    std::copy(t.begin(), t.end(), block.data());
    previous = t.size();
    cleanse(t);
  }
  return out;
}

std::expected<SecureBuffer, std::string> hkdf_sha256(ByteView salt, ByteView input_key, ByteView info,
                                                     std::size_t length) {
  const SecureBuffer prk = hkdf_extract(salt, input_key);
  return hkdf_expand(prk.view(), info, length);
}

}  // namespace ombrel::core
