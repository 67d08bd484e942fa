/*
 * Covers the owning secret buffer, the cleansing of plain byte and string storage, the
 * constant-time comparison and the random generator that fills both plain bytes and secrets.
 * Ownership is followed through clone, move, assignment and clear, with a check of what the source
 * holds after a move. The cleansing test looks at raw storage, because size and text alone can't
 * show that old bytes are gone.
 */
#include "core/crypto/secure_buffer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/crypto/random.hpp"

namespace ombrel::core {
namespace {

TEST(SecureBuffer, CopiesOnlyWhenAskedAndMovesLeaveNothingBehind) {
  auto secret = SecureBuffer::copy_of("hunter2");
  EXPECT_EQ(secret.text(), "hunter2");
  const auto copy = secret.clone();
  EXPECT_TRUE(copy == secret);

  SecureBuffer moved = std::move(secret);
  EXPECT_EQ(moved.text(), "hunter2");
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(secret.data(), nullptr);

  SecureBuffer other(4);
  // The explicit length is needed: a view made from the literal alone would stop at its first zero
  // byte and be empty.
  EXPECT_EQ(other.text(), std::string_view("\0\0\0\0", 4));
  other = std::move(moved);
  EXPECT_EQ(other.text(), "hunter2");
  other.clear();
  EXPECT_TRUE(other.empty());
  // The clone still holds its text after the buffers that came from the original were moved and
  // cleared.
  EXPECT_FALSE(other == copy);
}

TEST(SecureBuffer, CleanseZeroesBytesAndTexts) {
  Bytes bytes = to_bytes("secret");
  cleanse(bytes);
  EXPECT_EQ(bytes, Bytes(6, 0));

  std::string password = "a long password that does not fit the small-string buffer";
  const char* storage = password.data();
  const std::size_t capacity = password.capacity();
  // Size is now 3, but the bytes from index 4 on are unchanged, so cleansing just size() bytes
  // would leave most of the password.
  password.resize(3);  // what is left beyond the size still holds the old text
  cleanse(password);
  EXPECT_TRUE(password.empty());
  // An assertion and not an expectation, since the loop below reads through the old pointer, which
  // a reallocation would leave dangling.
  ASSERT_EQ(password.data(), storage) << "the buffer is kept, so its old bytes can be checked";
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(storage[i], '\0') << i;
}

TEST(SecureBuffer, ConstantTimeEqualityComparesLengthAndContent) {
  EXPECT_TRUE(constant_time_equal(to_bytes("abc"), to_bytes("abc")));
  EXPECT_FALSE(constant_time_equal(to_bytes("abc"), to_bytes("abd")));
  EXPECT_FALSE(constant_time_equal(to_bytes("abc"), to_bytes("ab")));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

TEST(SecureRandom, FillsWithFreshBytes) {
  const auto a = secure_random_bytes(32);
  const auto b = secure_random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws match with a chance of 1 in 2^256, so a match means the
  // generator repeated itself.
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, Bytes(32, 0));
  const auto secret = secure_random_secret(16);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 16u);
  // Zero bytes is a valid request that succeeds with an empty value, not a failure.
  EXPECT_TRUE(secure_random_bytes(0).value().empty());
}

}  // namespace
}  // namespace ombrel::core
