/*
 * Runs hmac_sha256 over published key and message pairs and over empty input, and compares the
 * results as lower-case hex text. A table row carries the key, the message and the expected
 * digits, and one loop checks the rows in turn.
 */
#include "core/crypto/hmac.hpp"

#include <gtest/gtest.h>

#include "core/encoding/hex.hpp"

namespace ombrel::core {
namespace {

// The value comes first here and the count first in the Bytes constructor: repeated(0x0b, 20)
// gives twenty bytes of 0x0b.
Bytes repeated(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

// RFC 4231, test cases 1 to 7 (case 5 compares the first 128 bits, as published).
TEST(Hmac, Sha256KnownAnswers) {
  struct Case {
    Bytes key;
    Bytes data;
    std::string_view mac;
  };
  const Case cases[] = {
      {repeated(0x0b, 20), to_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {to_bytes("Jefe"), to_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {hex_decode("0102030405060708090a0b0c0d0e0f10111213141516171819").value(), repeated(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeated(0x0c, 20), to_bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {repeated(0xaa, 131), to_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeated(0xaa, 131),
       to_bytes(
           "This is a test using a larger than block-size key and a larger than block-size data. The key "
           "needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    // The computed digits are cut to the expected length. 64 digits compare the whole MAC, while
    // the truncated case has 32 digits, or 128 bits. An expected value shortened by mistake would
    // still pass.
    EXPECT_EQ(hex_lower(hmac_sha256(c.key, c.data)).substr(0, c.mac.size()), c.mac);
  }
}

TEST(Hmac, EmptyKeyAndDataAreValid) {
  EXPECT_EQ(hex_lower(hmac_sha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace ombrel::core
