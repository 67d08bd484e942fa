/*
 * Checks that copies of a SecretText share one buffer, that it can take over a SecureBuffer
 * without copying, and that it compares like an optional string. Sharing and takeover are shown by
 * comparing data addresses, since equal text alone would also hold for a copy. The comparison
 * table runs each pair in both orders.
 */
#include "core/crypto/secret_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace ombrel::core {
namespace {

TEST(SecretText, CopiesShareOneBufferAndEachHolderLetsGoOnItsOwn) {
  // The optional lets the test destroy the first holder midway, with original.reset(). The later
  // copy.reset() is SecretText's own and empties that holder without ending its life.
  std::optional<SecretText> original(SecretText("dt_a_device_token_longer_than_sso"));
  SecretText copy = *original;
  SecretText other = copy;
  EXPECT_EQ(copy.text().data(), original->text().data()) << "a copy shares the text, never duplicates it";

  // A holder set anew or reset leaves the others holding the shared text.
  other = "dt_other";
  copy.reset();
  EXPECT_FALSE(copy);
  EXPECT_EQ(other, "dt_other");
  EXPECT_EQ(*original, "dt_a_device_token_longer_than_sso");

  // The last holder keeps the text readable after the first one is gone.
  copy = *original;
  original.reset();
  EXPECT_EQ(copy, "dt_a_device_token_longer_than_sso");
}

TEST(SecretText, TakesOverAKeychainBufferWithoutACopy) {
  auto read = SecureBuffer::copy_of(std::string_view("dt_from_the_keychain"));
  // The address is taken before the move, because the moved-from buffer no longer points at these
  // bytes.
  const auto* bytes = read.data();
  const SecretText token(std::move(read));
  EXPECT_TRUE(read.empty());  // NOLINT(bugprone-use-after-move): nothing is left behind to zero
  EXPECT_EQ(static_cast<const void*>(token.text().data()), static_cast<const void*>(bytes));
  EXPECT_EQ(token, "dt_from_the_keychain");
}

TEST(SecretText, ComparesLikeAnOptionalText) {
  const SecretText none;
  const SecretText empty("");
  const SecretText token("dt_1");
  struct Case {
    const char* name;
    const SecretText& a;
    const SecretText& b;
    bool equal;
  };
  // Built from a separate string, so equality with token has to come from the content and not from
  // a shared buffer.
  const SecretText same_text(std::string("dt_1"));
  const SecretText differs("dt_2");
  const SecretText nullopt = std::nullopt;
  const SecretText prefix("dt_");
  const Case cases[] = {
      {"none and none", none, nullopt, true},
      {"none and an empty text", none, empty, false},
      {"the same text apart", token, same_text, true},
      {"another text", token, differs, false},
      {"a prefix", token, prefix, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }

  // The conversion to bool tells whether a text is held, not whether it has characters: an empty
  // text is true.
  EXPECT_FALSE(none);
  EXPECT_TRUE(empty);
  EXPECT_FALSE(none == "") << "none holds no text, not an empty one";
  EXPECT_TRUE(empty == "");
  EXPECT_TRUE(token == std::string_view("dt_1"));
  EXPECT_TRUE(std::string("dt_1") == token);
  EXPECT_TRUE(token != "dt_10");
  // text() gives an empty view for none as well, so a caller that must tell none from an empty
  // text has to test the holder itself.
  EXPECT_EQ(none.text(), "");
}

}  // namespace
}  // namespace ombrel::core
