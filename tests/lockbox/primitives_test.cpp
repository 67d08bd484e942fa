/*
 * Checks the cryptographic building blocks against known answers and then at their limits. X25519
 * and ChaCha20-Poly1305 come from the lockbox, HKDF from the core library. The functions that can
 * refuse their input return an optional, so the tests assert that a value is there before
 * comparing it. Refusal is tested with inputs of the wrong size, with points that give no usable
 * secret and with single-bit changes.
 */
#include "lockbox/primitives.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/crypto/hkdf.hpp"
#include "lockbox/hex_util.hpp"

namespace ombrel::lockbox {
namespace {

using testing::hex;
using testing::unhex;

TEST(X25519, MatchesPublishedVectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* output;
  };
  // The last two rows pair each side's secret with the other side's public key. They must give the
  // same output, since that agreement is what a key exchange rests on.
  const Case cases[] = {
      // Scalar multiplication vectors.
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Diffie-Hellman: Alice's secret with Bob's public key, and the other way round.
      {"7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    // The result is compared in full, so a wrong byte order in the scalar, the point or the output
    // would fail here.
    const auto shared = x25519(unhex(c.scalar), unhex(c.u));
    ASSERT_TRUE(shared.has_value()) << c.scalar;
    EXPECT_EQ(hex(shared->view()), c.output);
  }
}

TEST(X25519, PublicKeysFromSecretsMatchPublishedVectors) {
  const auto alice =
      x25519_public_key(unhex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  const auto bob =
      x25519_public_key(unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  // This is the u value of the last row in the test above, and the next line gives that of the row
  // before it. The two tests thus cover both halves of one exchange.
  EXPECT_EQ(hex(*alice), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(*bob), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

TEST(X25519, RefusesSmallOrderPointsAndWrongSizes) {
  const auto secret = unhex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const std::vector<std::uint8_t> zero_point(32, 0);
  std::vector<std::uint8_t> one_point(32, 0);
  // The coordinate is little-endian, so setting byte 0 encodes u = 1. Like u = 0, it is a point of
  // small order, and a clamped scalar, being a multiple of 8, turns it into zero. Such a shared
  // secret would not depend on the secret key at all.
  one_point[0] = 1;
  EXPECT_FALSE(x25519(secret, zero_point).has_value());
  EXPECT_FALSE(x25519(secret, one_point).has_value());
  EXPECT_FALSE(x25519(std::span(secret).first(31), one_point).has_value());
  // The size check applies to the public-key path too. 31 bytes is one short of a scalar.
  EXPECT_FALSE(x25519_public_key(std::span(secret).first(31)).has_value());
}

TEST(Hkdf, MatchesPublishedVectors) {
  struct Case {
    // Just the length of this string counts, in hex digits. The loop below replaces its content,
    // so 44 characters stand for 22 input bytes.
    std::string ikm;
    std::string salt;
    std::string info;
    std::size_t length;
    std::string prk;
    std::string okm;
  };
  const Case cases[] = {
      {std::string(44, 'b'), "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // Empty salt and info.
      {std::string(44, 'b'), "", "", 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    std::string ikm_hex;
    // Adds one "0b" for every two characters, so 44 characters give 22 bytes of value 0x0b.
    for (std::size_t i = 0; i < c.ikm.size(); i += 2) ikm_hex += "0b";
    const auto prk = core::hkdf_extract(unhex(c.salt), unhex(ikm_hex));
    EXPECT_EQ(hex(prk.view()), c.prk);
    // Expands from the extracted key rather than from the expected text, so the two steps are
    // tested as a chain. The 42 bytes need two SHA-256 blocks, with the second one cut short.
    const auto okm = core::hkdf_expand(prk.view(), unhex(c.info), c.length);
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(hex(okm->view()), c.okm);
  }
  const std::vector<std::uint8_t> prk(32, 1);
  // HKDF numbers its blocks with one byte, so SHA-256 can give at most 255 * 32 = 8160 bytes. 8161
  // would need block 256 and must be refused, while exactly 8160 still works.
  EXPECT_FALSE(core::hkdf_expand(prk, {}, 255 * 32 + 1).has_value());
  EXPECT_TRUE(core::hkdf_expand(prk, {}, 255 * 32).has_value());
}

// Holds one sealed message with its key, nonce and associated data. The members are const, so a
// test that alters something has to work on a copy.
class ChaChaPoly : public ::testing::Test {
 protected:
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  const std::vector<std::uint8_t> key =
      unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::vector<std::uint8_t> nonce = unhex("070000004041424344454647");
  const std::vector<std::uint8_t> aad = unhex("50515253c0c1c2c3c4c5c6c7");
  // 114 bytes of ciphertext, as long as the plaintext, with the 16-byte tag on the last row. The
  // function takes both as one buffer.
  const std::vector<std::uint8_t> sealed = unhex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
};

TEST_F(ChaChaPoly, OpensThePublishedVector) {
  const auto opened = chacha20_poly1305_open(key, nonce, aad, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->text(), plaintext);
}

TEST_F(ChaChaPoly, RefusesAnyAlteration) {
  struct Case {
    const char* what;
    std::size_t byte;  // index into the buffer named by `what`
  };
  // Picks first and last positions, so that a comparison or a hash that stops early is noticed:
  // byte 15 ends the tag, byte 11 the associated data and byte 31 the key.
  const Case cases[] = {{"ciphertext", 0}, {"tag", 0}, {"tag", 15}, {"aad", 11}, {"nonce", 0}, {"key", 31}};
  for (const auto& c : cases) {
    // Fresh copies for each case, so that one change at a time is in play and a refusal can be put
    // down to it.
    auto k = key;
    auto n = nonce;
    auto a = aad;
    auto s = sealed;
    const std::string what = c.what;
    if (what == "ciphertext") s[c.byte] ^= 1;
    // Counts from the end of the buffer: tag byte 0 is at 130 - 16 = 114 and tag byte 15 at 129.
    // The top bit is flipped here, the lowest one in the other cases.
    if (what == "tag") s[s.size() - 16 + c.byte] ^= 0x80;
    if (what == "aad") a[c.byte] ^= 1;
    if (what == "nonce") n[c.byte] ^= 1;
    if (what == "key") k[c.byte] ^= 1;
    EXPECT_FALSE(chacha20_poly1305_open(k, n, a, s).has_value()) << what;
  }
  EXPECT_FALSE(chacha20_poly1305_open(key, nonce, aad, std::span(sealed).first(15)).has_value());
  // 16 bytes are enough to be a tag with an empty message. This gets past the length limit tested
  // above and has to be refused because the tag does not match.
  EXPECT_FALSE(chacha20_poly1305_open(key, nonce, aad, std::span(sealed).last(16)).has_value());
}

}  // namespace
}  // namespace ombrel::lockbox
