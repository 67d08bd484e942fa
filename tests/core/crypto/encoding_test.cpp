/*
 * Tests hex and both Base64 alphabets in each direction. Encoding is compared with known text, and
 * decoding must return the original bytes or refuse malformed input. The hex decoder explains a
 * refusal in its error text, while the Base64 tests check only that a value is absent.
 */
#include <gtest/gtest.h>

#include "core/encoding/base64.hpp"
#include "core/encoding/hex.hpp"

namespace ombrel::core {
namespace {

TEST(Hex, WritesLowerCaseAndReadsEitherCase) {
  const Bytes bytes = {0x00, 0x9f, 0xA0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "009fa0ff");
  EXPECT_EQ(hex_lower({}), "");
  EXPECT_EQ(hex_decode("009fa0ff").value(), bytes);
  EXPECT_EQ(hex_decode("009FA0FF").value(), bytes);
  EXPECT_EQ(hex_decode_secret("009fA0Ff").value().view().size(), 4u);
}

TEST(Hex, RefusesMalformedText) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The length is checked before the digits, so the three characters of the leading-space case
  // report an odd count, not a bad digit at offset 0. Offsets count from zero.
  const Case cases[] = {
      {"abc", "odd number of hex digits (3)"},
      {"0g", "invalid hex digit at offset 1"},
      {" 00", "odd number of hex digits (3)"},
      {"00 0", "invalid hex digit at offset 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_decode(c.text).error(), c.error) << c.text;
    EXPECT_FALSE(hex_decode_secret(c.text).has_value()) << c.text;
  }
}

// RFC 4648 section 10.
TEST(Base64, KnownAnswersBothAlphabets) {
  struct Case {
    std::string_view plain;
    std::string_view standard;
    std::string_view url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.standard);
    EXPECT_EQ(base64url_encode(as_bytes(c.plain)), c.url);
    EXPECT_EQ(base64_decode(c.standard).value(), to_bytes(c.plain)) << c.standard;
    EXPECT_EQ(base64url_decode(c.url).value(), to_bytes(c.plain)) << c.url;
  }
  // Thirty-two bytes are ten groups of three, giving 40 characters, plus two bytes that need three
  // more. The standard form adds one padding sign to reach 44.
  EXPECT_EQ(base64url_encode(Bytes(32, 0xff)).size(), 43u);
  EXPECT_EQ(base64_encode(Bytes(32, 0xff)).size(), 44u);
}

TEST(Base64, UrlSafeDecodingRules) {
  // Left-over low bits of the last group are ignored.
  EXPECT_EQ(base64url_decode("Zh").value(), to_bytes("f"));
  struct Case {
    std::string_view text;
    bool ok;
  };
  // A lone character after full groups carries only six bits, too few for a byte, so lengths of 4n
  // + 1 cannot be valid.
  const Case cases[] = {
      {"Zm9vY", false},    // 4n + 1 characters
      {"Zg==", false},     // padding is refused
      {"Zm9v+A", false},   // standard alphabet
      {"Zm9v/A", false},   //
      {"Zm 9v", false},    //
      {"Zm9vYmFy", true},  //
  };
  for (const auto& c : cases) EXPECT_EQ(base64url_decode(c.text).has_value(), c.ok) << c.text;
}

TEST(Base64, StandardDecodingRules) {
  // Padding must be present, complete and at the very end, and neither the URL-safe characters nor
  // spaces are accepted.
  const std::string_view refused[] = {"Zg=", "Zg", "Z===", "Zm=v", "=Zm9", "Zm9-", "Zm9v Zg=="};
  for (const auto text : refused) EXPECT_FALSE(base64_decode(text).has_value()) << text;
  // The h stands for 33, binary 100001: its top two bits complete the byte for f, and the
  // remaining 0001 is dropped.
  EXPECT_EQ(base64_decode("Zh==").value(), to_bytes("f"));
}

}  // namespace
}  // namespace ombrel::core
