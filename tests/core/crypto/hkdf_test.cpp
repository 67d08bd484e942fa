/*
 * Checks HKDF with SHA-256 against the published cases, running extract and expand separately and
 * then the combined call. The extracted key is held in a SecureBuffer and handed to the expand
 * step as a view. A second test covers the shortest and longest outputs.
 */
#include "core/crypto/hkdf.hpp"

#include <gtest/gtest.h>

#include "core/encoding/hex.hpp"

namespace ombrel::core {
namespace {

Bytes range(std::uint8_t first, std::uint8_t last) {
  Bytes bytes;
  // The counter is an int because a uint8_t would wrap from 0xff to 0, and a range ending at 0xff
  // would never finish.
  for (int b = first; b <= last; ++b) bytes.push_back(static_cast<std::uint8_t>(b));
  return bytes;
}

// RFC 5869, test cases 1 to 3 (SHA-256).
TEST(Hkdf, Sha256KnownAnswers) {
  struct Case {
    Bytes ikm;
    Bytes salt;
    Bytes info;
    std::size_t length;
    std::string_view prk;
    std::string_view okm;
  };
  // Output is made in 32-byte blocks, so 42 bytes need two blocks and 82 need three, with the last
  // one cut short in each case.
  const Case cases[] = {
      {Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    const SecureBuffer prk = hkdf_extract(c.salt, c.ikm);
    EXPECT_EQ(hex_lower(prk.view()), c.prk);
    EXPECT_EQ(hex_lower(hkdf_expand(prk.view(), c.info, c.length).value().view()), c.okm);
    // The combined call must match the two separate steps, with the salt given before the key
    // material.
    EXPECT_EQ(hex_lower(hkdf_sha256(c.salt, c.ikm, c.info, c.length).value().view()), c.okm);
  }
}

TEST(Hkdf, OutputLengthLimits) {
  const SecureBuffer prk = hkdf_extract({}, to_bytes("key"));
  EXPECT_TRUE(hkdf_expand(prk.view(), {}, 0).value().empty());
  const auto longest = hkdf_expand(prk.view(), to_bytes("info"), kHkdfSha256MaxOutput);
  ASSERT_TRUE(longest.has_value());
  // The block counter is a single byte starting at 1, so the limit is 255 * 32 = 8160 bytes. One
  // byte more is refused below, not shortened.
  EXPECT_EQ(longest->size(), 8160u);
  // A shorter output is a prefix of the longer one.
  EXPECT_EQ(hex_lower(hkdf_expand(prk.view(), to_bytes("info"), 40).value().view()),
            hex_lower(longest->view().first(40)));
  EXPECT_FALSE(hkdf_expand(prk.view(), {}, kHkdfSha256MaxOutput + 1).has_value());
}

}  // namespace
}  // namespace ombrel::core
