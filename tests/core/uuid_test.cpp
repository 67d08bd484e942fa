/*
 * Checks making, reading and writing UUIDs. Random and name-based values are compared through
 * their text and version number, with fixed input bytes or known answers wherever the result can
 * be predicted. Parsing accepts several spellings and to_string always gives the lower-case
 * hyphenated one here, while the separate canonical test accepts that spelling alone.
 */
#include "core/uuid/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ombrel::core {
namespace {

TEST(Uuid, RandomVersion4HasVersionAndVariantBitsAndIsFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const Uuid id = Uuid::random_v4();
    const std::string text = id.to_string();
    EXPECT_EQ(id.version(), 4);
    // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group (8 + 1 + 4 + 1) and
    // holds the version.
    EXPECT_EQ(text[14], '4');
    // Index 19 starts the fourth group. Its top two bits are fixed at binary 10, which leaves the
    // digits 8, 9, a and b.
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    EXPECT_TRUE(is_canonical_uuid_text(text)) << text;
    seen.insert(text);
  }
  // The set drops duplicates, so a repeated value would make it smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, Version4FromGivenBytesOnlyTouchesTheMarkerBits) {
  Uuid::Octets all_ones;
  all_ones.fill(0xff);
  // The version digit f becomes 4. In the variant digit only two bits change, so 1111 becomes
  // 1011, which is b; with zero bytes below, 0000 becomes 1000, which is 8.
  EXPECT_EQ(Uuid::v4_from_bytes(all_ones).to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(Uuid::v4_from_bytes({}).to_string(), "00000000-0000-4000-8000-000000000000");
}

TEST(Uuid, NameBasedVersion5KnownAnswers) {
  struct Case {
    Uuid name_space;
    std::string_view name;
    std::string_view expected;
  };
  // A version 5 UUID is a SHA-1 hash of the namespace bytes followed by the name, so the same pair
  // must give the same text on every run.
  const Case cases[] = {
      {Uuid::kNamespaceDns, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {Uuid::kNamespaceOid, "workshop:ws-1:E_INTERNAL", "bb3f2bac-b499-5338-b988-991eb1a3a98a"},
      {Uuid::kNamespaceOid, "", "0a68eb57-c88a-5f34-9e9d-27f85e68af4f"},
      {Uuid::kNamespaceUrl, "https://example.com/\xC3\xA9", "20ecd233-a9e7-5067-a96f-fd6600ca3fda"},
  };
  for (const auto& c : cases) {
    const Uuid id = Uuid::v5(c.name_space, c.name);
    EXPECT_EQ(id.to_string(), c.expected) << c.name;
    EXPECT_EQ(id.version(), 5);
  }
  EXPECT_EQ(Uuid::kNamespaceOid.to_string(), "6ba7b812-9dad-11d1-80b4-00c04fd430c8");
}

TEST(Uuid, ParsesEveryStandardFormInAnyCase) {
  const std::string_view expected = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";
  const std::string_view forms[] = {
      "6ba7b812-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B812-9DAD-11D1-80B4-00C04FD430C8",
      "6ba7b8129dad11d180b400c04fd430c8",
      "6BA7B8129dad11d180b400c04fd430C8",
      "{6ba7b812-9dad-11d1-80b4-00c04fd430c8}",
      "urn:uuid:6ba7b812-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6BA7B812-9DAD-11D1-80B4-00C04FD430C8",
  };
  for (const auto form : forms) {
    const auto parsed = Uuid::parse(form);
    ASSERT_TRUE(parsed.has_value()) << form << ": " << parsed.error();
    EXPECT_EQ(parsed->to_string(), expected) << form;
  }
  EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000").value().is_nil());
}

TEST(Uuid, RefusesMalformedText) {
  // Near misses of the accepted forms. Braces and the urn prefix need the hyphenated spelling, and
  // a leading plus sign must not pass as a digit, though many number parsers would accept it.
  const std::string_view refused[] = {
      "",
      "6ba7b812-9dad-11d1-80b4-00c04fd430c",    // one digit short
      "6ba7b812-9dad-11d1-80b4-00c04fd430c8a",  // one too many
      "6ba7b8129-dad-11d1-80b4-00c04fd430c8",   // hyphen in the wrong place
      "6ba7b812-9dad-11d1-80b4-00c04fd430cg",   // not hex
      "6ba7b812_9dad_11d1_80b4_00c04fd430c8",
      "{6ba7b812-9dad-11d1-80b4-00c04fd430c8",  // unclosed brace
      "{6ba7b8129dad11d180b400c04fd430c8}",     // braces hold the hyphenated form
      "urn:uuid:6ba7b8129dad11d180b400c04fd430c8",
      "uuid:6ba7b812-9dad-11d1-80b4-00c04fd430c8",
      " 6ba7b812-9dad-11d1-80b4-00c04fd430c8",
      "6ba7b812-9dad-11d1-80b4-00c04fd430c8 ",
      "+ba7b812-9dad-11d1-80b4-00c04fd430c8",
  };
  for (const auto text : refused) EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
}

TEST(Uuid, CanonicalTextIsExactlyTheWrittenForm) {
  struct Case {
    std::string_view text;
    bool canonical;
  };
  // The upper-case, unhyphenated and braced texts are ones that parse accepts, but they are not
  // canonical. The last row has the right length of 36, with a plus sign where the final hyphen
  // belongs.
  const Case cases[] = {
      {"6ba7b812-9dad-11d1-80b4-00c04fd430c8", true}, {"6BA7B812-9dad-11d1-80b4-00c04fd430c8", false},
      {"6ba7b8129dad11d180b400c04fd430c8", false},    {"{6ba7b812-9dad-11d1-80b4-00c04fd430c8}", false},
      {"6ba7b812-9dad-11d1-80b4-00c04fd430c", false}, {"6ba7b812-9dad-11d1-80b4+00c04fd430c8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_canonical_uuid_text(c.text), c.canonical) << c.text;
}

}  // namespace
}  // namespace ombrel::core
