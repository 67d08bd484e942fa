#include "core/encoding/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ombrel::core {
namespace {

TEST(Utf8, ValidatesAndReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"r\xC3\xA9sum\xC3\xA9", true, "r\xC3\xA9sum\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
      {"a\xFFz", false, "a" + r + "z"},
      {"\x80", false, r},                          // a stray continuation byte
      {"\xC3", false, r},                          // cut short
      {"\xC0\xAF", false, r + r},                  // overlong
      {"\xE0\x80\xAF", false, r + r + r},          // overlong, three bytes
      {"\xED\xA0\x80", false, r + r + r},          // surrogate
      {"\xE2\x82", false, r},                      // truncated: one replacement
      {"\xE2\x82z", false, r + "z"},               // broken inside: one replacement
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

// Scanners with their own error texts tell a text that ends inside a sequence from a byte that breaks it.
TEST(Utf8, AStepSaysHowFarASequenceGotBeforeItBroke) {
  struct Case {
    std::string bytes;
    bool valid;
    std::size_t length;
  };
  const Case cases[] = {
      {"a\xC3", true, 1},         {"\xC3\xA9z", true, 2}, {"\xF0\x9F\x98\x80", true, 4},
      {"\xFF\xA9", false, 0},     {"\xC3z", false, 1},    {"\xF0\x9F\x98z", false, 3},
      {"\xF0\x9F\x98", false, 3},  // ends inside: every byte left
      {"\xED\xA0\x80", false, 1},  // the second byte breaks a surrogate
  };
  for (const auto& c : cases) {
    const Utf8Step step = utf8_step(c.bytes);
    EXPECT_EQ(step.valid, c.valid) << c.bytes;
    EXPECT_EQ(step.length, c.length) << c.bytes;
  }
}

TEST(Utf8, PrefixesAndCountsWholeCodePoints) {
  EXPECT_EQ(utf8_prefix("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 3), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_prefix("abc", 0), "");
  EXPECT_EQ(utf8_prefix("abc", 9), "abc");
  EXPECT_EQ(utf8_prefix("a\xF0\x9F", 2), "a\xF0\x9F");  // a cut-off sequence at the end stays whole
  EXPECT_EQ(count_code_points("r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80"), 8u);
  EXPECT_EQ(count_code_points(""), 0u);
}

}  // namespace
}  // namespace ombrel::core
