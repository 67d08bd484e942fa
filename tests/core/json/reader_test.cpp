/*
 * Checks the JSON reader in two ways: whole texts go through read<T>, and the last test drives the
 * pull calls one by one. The tables compare the outcome text exactly, so the wording, line and
 * column of a refusal are all fixed here. Columns count bytes, not characters, and column 0 means
 * nothing on that line has been taken yet. The tests go from free values to integer ranges, then
 * to nesting and skipped values, where the reader must check text that it does not keep.
 */
#include "core/json/reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/free_value.hpp"
#include "core/json/json.hpp"
#include "core/json/outcome.hpp"

namespace ombrel::json {
namespace {

using testing::Case;
using testing::outcome;

TEST(Reader, RefusesMalformedDocumentsWithPosition) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12g4")", "invalid escape at line 1 column 7"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 2"},          // overlong
      {"\"\xE0\x80\xAF\"", "invalid unicode code point at line 1 column 3"},      // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},      // a surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},  // beyond U+10FFFF
      {"\"\xC3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC3", "EOF while parsing a string at line 1 column 2"},
      {"{\n  \"a\": [1,\n    2,,\n  ]\n}", "expected value at line 3 column 7"},
  };
  // The input is added to the failure message because the rows share this one line. EXPECT lets
  // the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(outcome<nlohmann::json>(c.input), c.expected) << c.input;
}

TEST(Reader, AcceptsWellFormedStringsAndNumbers) {
  struct Accepted {
    std::string_view input;
    nlohmann::json value;
  };
  // The NUL row needs std::string(1, '\0'), since a plain literal would end at its first byte and
  // give an empty string. The last two rows leave the normal number ranges in different ways:
  // 1e-400 is too small for a double and becomes 0.0, while 18446744073709551616 is one above the
  // unsigned 64-bit maximum and is read as a double.
  const Accepted cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC\ud83d\ude00")", "A\u00e9\u20ac\U0001F600"},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\u00e9\u20ac\U0001F600"},
      {R"("\u0000")", std::string(1, '\0')},
      {" \t\r\n 12 \n", 12},
      {"-0", 0},
      {"18446744073709551615", std::uint64_t{18446744073709551615u}},
      {"-9223372036854775808", std::int64_t{-9223372036854775807 - 1}},
      {"1.5e3", 1500.0},
      {"1E-2", 0.01},
      {"1e-400", 0.0},
      {"18446744073709551616", 18446744073709551616.0},
  };
  for (const auto& c : cases) {
    auto value = read<nlohmann::json>(c.input);
    // ASSERT, not EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(value) << c.input << ": " << value.error().text();
    // nlohmann compares numbers by value across integer and floating kinds, so a match here does
    // not prove which kind was stored.
    EXPECT_EQ(*value, c.value) << c.input;
  }
}

TEST(Reader, IntegersKeepToTheFieldsRange) {
  // Two refusals are kept apart. A number without fraction or exponent that misses the range is an
  // invalid value, while 1.0 and 1e2 are an invalid type even though they are whole. Scalars are
  // reported after the token, but a list or map is refused before its bracket is taken, which
  // gives column 0.
  const Case u32_cases[] = {
      {"0", "accepted"},
      {"4294967295", "accepted"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"1e2", "invalid type: floating point `100.0`, expected u32 at line 1 column 3"},
      {"\"7\"", "invalid type: string \"7\", expected u32 at line 1 column 3"},
      {"null", "invalid type: null, expected u32 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected u32 at line 1 column 0"},
      {"{}", "invalid type: map, expected u32 at line 1 column 0"},
  };
  for (const auto& c : u32_cases) EXPECT_EQ(outcome<std::uint32_t>(c.input), c.expected) << c.input;

  // The wording depends on whether the number fits any 64-bit integer. 9223372036854775808 still
  // fits unsigned, so it is an integer out of range. One below the signed minimum fits neither
  // kind, so it has become a double and is quoted in rounded form, as -9223372036854776000.0.
  const Case i64_cases[] = {
      {"9223372036854775807", "accepted"},
      {"-9223372036854775808", "accepted"},
      {"9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809",
       "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 20"},
      {"18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected i64 at line 1 column 20"},
  };
  for (const auto& c : i64_cases) EXPECT_EQ(outcome<std::int64_t>(c.input), c.expected) << c.input;

  const Case i32_cases[] = {
      {"-2147483648", "accepted"},
      {"2147483647", "accepted"},
      {"2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
  };
  for (const auto& c : i32_cases) EXPECT_EQ(outcome<std::int32_t>(c.input), c.expected) << c.input;

  EXPECT_EQ(outcome<std::uint64_t>("18446744073709551615"), "accepted");
  // A double field takes an integer text; the opposite direction is refused in the tables above.
  EXPECT_EQ(outcome<double>("12"), "accepted");
  // Small numbers are quoted in plain decimal form, not as 1e-7.
  EXPECT_EQ(outcome<std::string>("0.0000001"),
            "invalid type: floating point `0.0000001`, expected a string at line 1 column 9");
  EXPECT_EQ(outcome<std::string>(R"("a\"\\\n\u0001")"), "accepted");
  EXPECT_EQ(outcome<bool>(R"("a\"\\\n\u0001")"),
            R"(invalid type: string "a\"\\\n\u{1}", expected a boolean at line 1 column 15)");
}

// Wraps inner in depth pairs of brackets, so nested(2, "1") gives [[1]]. The depth must not be
// negative, because the cast would turn it into a huge length.
std::string nested(int depth, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(Reader, NestingStopsAtTheLimitButSkippedValuesMayGoDeeper) {
  // Both inputs follow kMaxDepth, but the column in the refusal is written out as 128, so a
  // changed limit needs a changed text here too.
  EXPECT_EQ(outcome<nlohmann::json>(nested(Reader::kMaxDepth)), "accepted");
  EXPECT_EQ(outcome<nlohmann::json>(nested(Reader::kMaxDepth + 1)),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(outcome<std::vector<std::vector<std::uint32_t>>>("[[1],[],[2,3]]"), "accepted");

  // An unknown key's value is skipped without recursion, however deep.
  const std::string deep = nested(200000, "{\"k\":[{}]}");
  struct Small {
    bool paused = false;
    static constexpr auto json_record() { return record("Small", defaulted("paused", &Small::paused)); }
  };
  // The known key comes after the deep value, and its default is false. Reading true therefore
  // shows that the skip ended exactly at the matching bracket and that normal reading went on from
  // there.
  auto small = read<Small>("{\"unknown\":" + deep + ",\"paused\":true}");
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_TRUE(small->paused);
  // Skipping still checks what it skips.
  EXPECT_EQ(outcome<Small>(R"({"unknown":[1,{"a":[}]],"paused":true})"),
            "expected value at line 1 column 21");
  // Strings inside skipped values still go through the UTF-8 check, and the column is the bad byte
  // itself: the opening quote is at 12, the byte at 13.
  EXPECT_EQ(outcome<Small>("{\"unknown\":\"\xFF\"}"), "invalid unicode code point at line 1 column 13");
  EXPECT_EQ(outcome<Small>(R"({"unknown":{"a" 1}})"), "expected `:` at line 1 column 17");
  EXPECT_EQ(outcome<Small>(R"({"unknown":[1,]})"), "trailing comma at line 1 column 15");
}

TEST(Reader, PullInterfaceWalksAndRewinds) {
  // The spaces around the object are deliberate: begin_object has to pass the first one and finish
  // the last.
  Reader reader(R"( {"b": [1, "x"], "a": null} )");
  ASSERT_TRUE(reader.begin_object("a map"));
  std::string_view key;
  ASSERT_EQ(reader.next_key(key), Step::Item);
  EXPECT_EQ(key, "b");
  // Taken after the key and before its value, so that the array can be passed over once and then
  // read from its start. Without the rewind, begin_array would meet the comma after the array.
  const Reader::Mark mark = reader.mark();
  ASSERT_TRUE(reader.skip_value());
  reader.rewind(mark);
  ASSERT_TRUE(reader.begin_array("a sequence"));
  ASSERT_EQ(reader.next_element(), Step::Item);
  std::uint32_t number = 0;
  ASSERT_TRUE(reader.read_integer(number, "u32"));
  EXPECT_EQ(number, 1u);
  ASSERT_EQ(reader.next_element(), Step::Item);
  // peek names the kind of the next value without taking it; the string is still there for
  // skip_value. Each Item must be followed by a read or a skip of its value before the next step
  // is asked for.
  EXPECT_EQ(reader.peek(), Next::String);
  ASSERT_TRUE(reader.skip_value());
  // End of the inner array hands control back to the object, whose next key follows.
  ASSERT_EQ(reader.next_element(), Step::End);
  ASSERT_EQ(reader.next_key(key), Step::Item);
  EXPECT_EQ(key, "a");
  EXPECT_EQ(reader.peek(), Next::Null);
  // The null has to be taken as well, since peek left it in place; only then can next_key reach
  // the closing brace.
  ASSERT_TRUE(reader.read_null());
  ASSERT_EQ(reader.next_key(key), Step::End);
  EXPECT_TRUE(reader.finish());
}

}  // namespace
}  // namespace ombrel::json
