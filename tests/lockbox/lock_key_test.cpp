/*
 * Checks how a lock key pair is made and how its public half is turned into two texts: a 64-digit
 * id and a short code for people to read. Both texts are worked out again in the tests, the id
 * from the label and the key bytes, and the code from the id. The code test therefore relies on
 * the id test holding. Fresh random pairs are used where a property must hold for different keys,
 * and a fixed key where one value is enough.
 */
#include "lockbox/lock_key.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/crypto/digest.hpp"
#include "lockbox/hex_util.hpp"

namespace ombrel::lockbox {
namespace {

using testing::hex;
using testing::unhex;

// The text must decode to no more bytes than a PublicKey holds, because the copy is bounded by the
// text. A shorter text would leave zeros at the end.
PublicKey public_key_of(std::string_view hex_text) {
  PublicKey key{};
  const auto bytes = unhex(hex_text);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

TEST(LockKey, FreshPairsAreUsableAndDistinct) {
  const auto first = derive_key_pair();
  const auto second = derive_key_pair();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->secret.size(), 32u);
  // A new pair belongs to no device yet. Whoever stores it sets the id first, or passes it to
  // key_from_secret as below.
  EXPECT_TRUE(first->device_id.empty());
  EXPECT_NE(hex(first->secret.view()), hex(second->secret.view()));
  // The public half is always the X25519 of the secret with the base point.
  const auto recomputed = key_from_secret("device", first->secret.view());
  ASSERT_TRUE(recomputed.has_value());
  EXPECT_EQ(recomputed->public_key, first->public_key);
  EXPECT_EQ(recomputed->device_id, "device");
  EXPECT_FALSE(key_from_secret("device", first->secret.view().first(31)).has_value());
}

TEST(LockKey, IdIsTheLabelledDigestOfThePublicKey) {
  const auto pk = public_key_of("4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a");
  const std::string id = key_id(pk);
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The label goes in front of the key bytes. The other order would give a different digest, and
  // so a different id for the same key.
  std::vector<std::uint8_t> input(kKeyLabel.begin(), kKeyLabel.end());
  input.insert(input.end(), pk.begin(), pk.end());
  EXPECT_EQ(id, hex(core::sha256(core::ByteView(input))));
  EXPECT_EQ(kKeyLabel.size(), 21u);

  auto other = pk;
  // Changes the last key byte, which shows that the digest covers the key to its end.
  other[31] ^= 1;
  EXPECT_NE(key_id(other), id);
}

TEST(LockKey, LockCodeIsTheDigestsFirstSixtyBitsInCrockfordBase32) {
  const std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::set<std::string> codes;
  for (int i = 0; i < 8; ++i) {
    const auto pair = derive_key_pair();
    ASSERT_TRUE(pair.has_value());
    const std::string code = lock_code(pair->public_key);
    codes.insert(code);
    // 12 symbols and 2 hyphens. The size is asserted before the code is indexed at 4 and 9.
    ASSERT_EQ(code.size(), 14u);
    EXPECT_EQ(code[4], '-');
    EXPECT_EQ(code[9], '-');
    // Recompute from the key id's hex digits: 12 symbols of 5 bits, most significant first.
    const auto digest = unhex(key_id(pair->public_key));
    std::string expected;
    for (int symbol = 0; symbol < 12; ++symbol) {
      int value = 0;
      for (int bit = 0; bit < 5; ++bit) {
        const int index = symbol * 5 + bit;
        // Symbol 1 covers bits 5 to 9: the low three bits of byte 0, then the top two of byte 1.
        // Its bit 3 has index 8, which is byte 1 shifted right by 7.
        value = value << 1 | ((digest[static_cast<std::size_t>(index / 8)] >> (7 - index % 8)) & 1);
      }
      // Hyphens go in before symbols 4 and 8, which puts them at positions 4 and 9 of the text.
      if (symbol == 4 || symbol == 8) expected.push_back('-');
      expected.push_back(alphabet[static_cast<std::size_t>(value)]);
    }
    EXPECT_EQ(code, expected);
  }
  // With 60 bits a chance repeat among eight keys is negligible, so a smaller set means the code
  // ignores part of the key.
  EXPECT_EQ(codes.size(), 8u);
}

}  // namespace
}  // namespace ombrel::lockbox
