/*
 * Checks the HPKE recipient side against one known-answer vector. The tests follow the order in
 * which a message is opened: key pairs from input keying material, the shared secret, the key
 * schedule with its exports, and last the decryption. Intermediate values are compared on the way,
 * so a failure shows at the step that caused it. Once the unaltered message opens, the last stage
 * changes one input at a time and expects a refusal. Each test that needs the vector builds its
 * own copy, so no state passes between tests.
 */
#include "lockbox/hpke.hpp"

#include <gtest/gtest.h>

#include "lockbox/hex_util.hpp"

namespace ombrel::lockbox {
namespace {

using testing::hex;
using testing::unhex;

// The published base-mode vector for DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20-Poly1305.
struct Vector {
  // Values passed to the code under test are kept as bytes. Those that are just compared stay as
  // hex text, which makes a failed comparison readable.
  std::vector<std::uint8_t> info = unhex("4f6465206f6e2061204772656369616e2055726e");
  std::vector<std::uint8_t> ikm_e = unhex("909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b");
  std::string pk_em = "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a";
  std::string sk_em = "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600";
  std::vector<std::uint8_t> ikm_r = unhex("1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df");
  std::string pk_rm = "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a";
  std::vector<std::uint8_t> sk_rm = unhex("8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb");
  // Same value as pk_em: in this KEM the encapsulated key is the sender's ephemeral public key.
  std::vector<std::uint8_t> enc = unhex("1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a");
  std::string shared_secret = "0bb6202e9deea7bd6d04b1f90d84b28bfff86969887a6487502c23681ad6ccda";
  std::string key = "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91";
  std::string base_nonce = "5c4d98150661b848853b547f";
  std::string exporter_secret = "a3b191af09f9883c5e9c636b55b6a1e038ec9e5ff6a8d290d9e4e875da01443a";
  std::vector<std::uint8_t> pt = unhex("4265617574792069732074727574682c20747275746820626561757479");
  std::vector<std::uint8_t> aad = unhex("436f756e742d30");
  // 45 bytes: the 29 bytes of encrypted pt followed by the 16-byte Poly1305 tag.
  std::vector<std::uint8_t> ct =
      unhex("1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28");
};

TEST(Hpke, DerivesThePublishedKeyPairs) {
  const Vector v;
  const auto recipient = derive_key_pair_from_ikm(v.ikm_r);
  const auto ephemeral = derive_key_pair_from_ikm(v.ikm_e);
  // The results are optionals, so both must hold a value before the lines below dereference them.
  ASSERT_TRUE(recipient && ephemeral);
  EXPECT_EQ(hex(recipient->secret.view()), hex(v.sk_rm));
  EXPECT_EQ(hex(recipient->public_key), v.pk_rm);
  EXPECT_EQ(hex(ephemeral->secret.view()), v.sk_em);
  EXPECT_EQ(hex(ephemeral->public_key), v.pk_em);
  // 31 bytes is one short of the 32-byte secret size, and must give an empty result rather than a
  // weaker key.
  EXPECT_FALSE(derive_key_pair_from_ikm(std::span(v.ikm_r).first(31)).has_value());
}

TEST(Hpke, RecipientSetupMatchesThePublishedKeySchedule) {
  const Vector v;
  // Decapsulation is checked by itself first. If this passes and the context below differs, the
  // error lies in the key schedule.
  const auto shared = decap(v.enc, v.sk_rm);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(hex(shared->view()), v.shared_secret);

  const auto context = setup_base_recipient(v.enc, v.sk_rm, v.info);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(hex(context->key.view()), v.key);
  EXPECT_EQ(hex(context->base_nonce.view()), v.base_nonce);
  EXPECT_EQ(hex(context->exporter_secret.view()), v.exporter_secret);

  // Secret export runs through LabeledExpand with the key schedule's suite.
  struct Export {
    std::string context;
    std::string value;
  };
  const Export exports[] = {
      {"", "4bbd6243b8bb54cec311fac9df81841b6fd61f56538a775e7c80a9f40160606e"},
      {"00", "8c1df14732580e5501b00f82b10a1647b40713191b7c1240ac80e2b68808ba69"},
      {"54657374436f6e74657874", "5acb09211139c43b3090489a9da433e8a30ee7188ba8b0a9a1ccf0c229283e53"},
  };
  for (const auto& e : exports) {
    // The exporter secret is the input key here, and the suite id is the HPKE one, not the KEM
    // one. An empty context is a valid input and decodes to no bytes.
    const auto exported =
        labeled_expand(kHpkeSuiteId, context->exporter_secret.view(), "sec", unhex(e.context), 32);
    ASSERT_TRUE(exported.has_value());
    EXPECT_EQ(hex(exported->view()), e.value) << e.context;
  }
}

TEST(Hpke, OpensThePublishedCiphertextAndNothingAltered) {
  const Vector v;
  const auto opened = open_base(v.sk_rm, v.enc, v.ct, v.aad, v.info);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(hex(opened->view()), hex(v.pt));

  // Takes the buffer by value, so the vector stays intact and each call below differs from the
  // good message in a single bit.
  auto flip = [](std::vector<std::uint8_t> bytes, std::size_t at) {
    bytes[at] ^= 1;
    return bytes;
  };
  // Byte 5 is untouched by X25519 clamping. A flip of the lowest bit of byte 0 would be cleared
  // again and leave the same secret.
  const auto other_secret = flip(v.sk_rm, 5);
  EXPECT_FALSE(open_base(other_secret, v.enc, v.ct, v.aad, v.info)) << "another recipient";
  EXPECT_FALSE(open_base(v.sk_rm, flip(v.enc, 0), v.ct, v.aad, v.info)) << "altered enc";
  EXPECT_FALSE(open_base(v.sk_rm, v.enc, flip(v.ct, 3), v.aad, v.info)) << "altered body";
  // Index 44 falls in the tag, while index 3 above falls in the encrypted body, which ends at
  // index 28.
  EXPECT_FALSE(open_base(v.sk_rm, v.enc, flip(v.ct, v.ct.size() - 1), v.aad, v.info)) << "altered tag";
  EXPECT_FALSE(open_base(v.sk_rm, v.enc, v.ct, flip(v.aad, 0), v.info)) << "altered aad";
  EXPECT_FALSE(open_base(v.sk_rm, v.enc, v.ct, v.aad, flip(v.info, 0))) << "altered info";
  EXPECT_FALSE(hpke_open(v.sk_rm, v.enc, v.ct, v.aad)) << "the lockbox info is not the vector's";
  // The tag alone takes 16 bytes, so 15 cannot be split into body and tag.
  EXPECT_FALSE(open_base(v.sk_rm, v.enc, std::span(v.ct).first(15), v.aad, v.info)) << "shorter than a tag";
  const std::vector<std::uint8_t> zero_point(32, 0);
  EXPECT_FALSE(open_base(v.sk_rm, zero_point, v.ct, v.aad, v.info)) << "all-zero shared secret";
}

TEST(Hpke, LockboxConstantsHaveTheirFixedSizes) {
  EXPECT_EQ(kLockboxInfo.size(), 17u);
  // "KEM" plus one two-byte id makes 5 bytes, and "HPKE" plus three such ids makes 10. A
  // terminating NUL counted by mistake would show up as one byte more.
  EXPECT_EQ(kKemSuiteId.size(), 5u);
  EXPECT_EQ(kHpkeSuiteId.size(), 10u);
}

}  // namespace
}  // namespace ombrel::lockbox
