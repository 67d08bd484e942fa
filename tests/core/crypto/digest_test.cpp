/*
 * Checks SHA-256 and SHA-1 against published answers, then checks that hashing in pieces gives the
 * same result as hashing in one call. The inputs are chosen by length, to exercise the padding and
 * many blocks in a row.
 */
#include "core/crypto/digest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding/hex.hpp"

namespace ombrel::core {
namespace {

const std::string kMillionA(1'000'000, 'a');
// At 56 bytes this fits in one 64-byte block, but the padding byte and the 8-byte length bring it
// to 65, which forces a second block.
constexpr std::string_view kTwoBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// The FIPS 180 examples.
TEST(Digest, Sha256KnownAnswers) {
  struct Case {
    std::string_view input;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kTwoBlock, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_lower(sha256(c.input)), c.digest) << c.input.substr(0, 20);
}

TEST(Digest, Sha1KnownAnswers) {
  struct Case {
    std::string_view input;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {kTwoBlock, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_lower(sha1(c.input)), c.digest) << c.input.substr(0, 20);
}

TEST(Digest, Sha256InPiecesEqualsOneShotAndStartsOverAfterFinish) {
  Sha256 hasher;
  // One million is 244 * 4096 + 576, so the last piece is shorter; substr cuts it at the end of
  // the text.
  for (std::size_t i = 0; i < kMillionA.size(); i += 4096)
    hasher.update(std::string_view(kMillionA).substr(i, 4096));
  EXPECT_EQ(hasher.finish(), sha256(kMillionA));
  // The same object is used again with no reset call, so finish has to restore the starting state.
  hasher.update("a").update("bc");
  EXPECT_EQ(hex_lower(hasher.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace ombrel::core
