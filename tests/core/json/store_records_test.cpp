// The JSON layer's reading and writing rules on the local store's real files (map files, the settings
// file, notices) and the session reply's optional numbers, refusal texts and positions exactly. The pick
// records are tested in tests/records.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/session.hpp"
#include "config/builtins.hpp"
#include "config/config.hpp"
#include "core/json/json.hpp"
#include "core/json/outcome.hpp"
#include "support/scratch.hpp"
#include "worker/notices/notice.hpp"

namespace ombrel::json {
namespace {

using testing::Case;
using testing::outcome;

TEST(MapFiles, AllValuesOfOneKindAndTheLaterKeyWins) {
  // The map itself is checked first, then each value against the map's single value type. A null
  // value is refused and not taken as an absent entry, and 1e3 is refused as floating point
  // although it is whole, quoted by value as 1000.0.
  const Case refusals[] = {
      {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"null", "invalid type: null, expected a map at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 8"},
      {R"({"a":1e3})", "invalid type: floating point `1000.0`, expected i64 at line 1 column 8"},
      {R"({"a":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
      {R"({"a":null})", "invalid type: null, expected i64 at line 1 column 9"},
      {R"({"a":"1"})", "invalid type: string \"1\", expected i64 at line 1 column 8"},
  };
  for (const auto& c : refusals) EXPECT_EQ(outcome<NumberMap>(c.input), c.expected) << c.input;
  // No conversion in this direction either: a number is not turned into text.
  EXPECT_EQ(outcome<TextMap>(R"({"a":1})"),
            "invalid type: integer `1`, expected a string at line 1 column 6");

  // Maps accept a repeated key, while a record refuses one, as the duplicate api_base row of the
  // settings test shows.
  EXPECT_EQ(read<TextMap>(R"( {"h":"first","h":"second"} )").value(), (TextMap{{"h", "second"}}));
  // The second number is the largest signed 64-bit value; one more is refused in the table above.
  EXPECT_EQ(read<NumberMap>(R"({"h":-5,"g":9223372036854775807})").value(),
            (NumberMap{{"h", -5}, {"g", 9223372036854775807}}));
  // Keys are written in byte order, not in the order given: "B" is 0x42 and comes before "a" at
  // 0x61, and "a" comes before "ab" because a prefix sorts first.
  EXPECT_EQ(write(NumberMap{{"b", 1}, {"B", 2}, {"a", 3}, {"ab", 4}}), R"({"B":2,"a":3,"ab":4,"b":1})");
  EXPECT_EQ(write(TextMap{}), "{}");
}

// ---- settings ----

std::string settings_outcome(std::string_view text) {
  const auto parsed = config::parse(text);
  return parsed ? "accepted" : parsed.error().text();
}

TEST(SettingsFile, AbsentKeysKeepTheStartingValues) {
  // Must be set before defaults and parse run, because the expected key below comes from this
  // variable and not from the settings text.
  ombrel::testing::ScopedEnv key(config::kAnonKeyVariable, "from-environment");
  const config::Config start = config::defaults();

  // One known key and one unknown key with a nested value: the unknown one is passed over, and the
  // fields not named keep their starting values.
  auto only_awake = config::parse(R"({"keep_awake":false,"unknown":{"x":[1]}})");
  ASSERT_TRUE(only_awake) << only_awake.error().text();
  EXPECT_FALSE(only_awake->keep_awake);
  EXPECT_EQ(only_awake->anon_key, "from-environment");
  EXPECT_EQ(only_awake->api_base, start.api_base);
  EXPECT_EQ(only_awake->pace_per_hour, 12u);

  auto no_key = config::parse(R"({"anon_key":null,"panel_position":[-40,25]})");
  ASSERT_TRUE(no_key) << no_key.error().text();
  // Null is not the same as absent here. It clears the key, even though the environment supplies
  // one, while leaving the key out keeps the environment's value.
  EXPECT_EQ(no_key->anon_key, std::nullopt);
  EXPECT_EQ(no_key->panel_position, (config::PanelPosition{-40, 25}));

  // In the array form the position picks the field: api_base, anon_key, keep_awake. The array may
  // stop early, and the fields after its end keep their starting values, such as max_holds at 2.
  auto array_form = config::parse(R"(["https://other",null,false])");
  ASSERT_TRUE(array_form) << array_form.error().text();
  EXPECT_EQ(array_form->api_base, "https://other");
  EXPECT_EQ(array_form->anon_key, std::nullopt);
  EXPECT_FALSE(array_form->keep_awake);
  EXPECT_EQ(array_form->max_holds, 2u);

  // Pairs and the array form both have a fixed upper length. In the last row thirteen elements are
  // taken and the fourteenth, "extra", starts at column 63, where the refusal points. A pair that
  // is too short is reported before its closing bracket, at column 20. The date "tomorrow" is
  // reported at column 38, the bracket that ends its pair, and the repeated api_base at column 26,
  // right after the second key and before its value.
  const Case refusals[] = {
      {R"({"pace_per_hour":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"pace_per_hour":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 20"},
      {R"({"pace_per_hour":"12"})", "invalid type: string \"12\", expected u32 at line 1 column 21"},
      {R"({"max_holds":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {R"({"keep_awake":null})", "invalid type: null, expected a boolean at line 1 column 18"},
      {R"({"panel_position":[1]})", "invalid length 1, expected a tuple of size 2 at line 1 column 20"},
      {R"({"panel_position":[1,2,3]})", "trailing characters at line 1 column 24"},
      {R"({"panel_position":[1,2147483648]})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 31"},
      {R"({"panel_position":{"x":1}})", "invalid type: map, expected a tuple of size 2 at line 1 column 18"},
      {R"({"update_snoozed":["1.2.3","tomorrow"]})",
       "invalid RFC 3339 date-time: string \"tomorrow\" at line 1 column 38"},
      {R"({"api_base":"a","api_base":"b"})", "duplicate field `api_base` at line 1 column 26"},
      {R"(["a",null,true,1,false,2,null,null,null,false,null,false,null,"extra"])",
       "trailing characters at line 1 column 63"},
  };
  for (const auto& c : refusals) EXPECT_EQ(settings_outcome(c.input), c.expected) << c.input;
}

// ---- notices ----

std::string notices_outcome(std::string_view text) {
  const auto parsed = worker::parse_notices(text);
  return parsed ? "accepted" : parsed.error().text();
}

TEST(NoticeList, OptionalKeysMayBeAbsentOrNullAndAreWrittenAsNull) {
  // The first notice leaves out some optional keys and gives one as null; the second gives more of
  // them as null. Its id is in upper case, its time has an offset and its link has an unknown key,
  // so that the written form can show what is normalised.
  auto notices = worker::parse_notices(
      R"([{"id":"3F2B7C1E-5D4A-4B6C-8E9F-0A1B2C3D4E5F","kind":"offline","severity":"info","title":"T",)"
      R"("created_at":"2025-06-01T12:00:00+02:00","read":false,"dismissed":false,"link":{"pick_id":"p","x":1},)"
      R"("portal_host":null},)"
      R"({"id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","kind":"posting_closed","severity":"needs_you","title":"U",)"
      R"("detail":null,"created_at":"2025-06-01T10:00:00Z","read":true,"dismissed":false,"resolved_at":null,)"
      R"("portal_host":"acme.example"}])");
  // The checks that follow index the list and dereference it, so a refusal has to end the test
  // here.
  ASSERT_TRUE(notices) << notices.error().text();
  ASSERT_EQ(notices->size(), 2u);
  // The link is optional, so this dereference relies on the first notice having one; its unknown
  // key x does not stop the read.
  EXPECT_EQ((*notices)[0].link->pick_id, "p");
  EXPECT_EQ((*notices)[1].severity, worker::NoticeSeverity::NeedsYou);
  // Reading and writing bring equal notices to one form: the id is in lower case, 12:00 at +02:00
  // becomes 10:00 UTC, and x is dropped from the link. Absent and null optional keys both come out
  // as null, and names, absent from the input, is written as an empty list.
  EXPECT_EQ(worker::write_notices(*notices),
            R"([{"id":"3f2b7c1e-5d4a-4b6c-8e9f-0a1b2c3d4e5f","kind":"offline","severity":"info","title":"T",)"
            R"("detail":null,"created_at":"2025-06-01T10:00:00Z","read":false,"dismissed":false,)"
            R"("link":{"pick_id":"p"},"resolved_at":null,"portal_host":null,"names":[]},)"
            R"({"id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","kind":"posting_closed","severity":"needs_you",)"
            R"("title":"U","detail":null,"created_at":"2025-06-01T10:00:00Z","read":true,"dismissed":false,)"
            R"("link":null,"resolved_at":null,"portal_host":"acme.example","names":[]}])");
  EXPECT_EQ(worker::write_notices({}), "[]");

  // One notice with every required key; each refusal changes one of them.
  constexpr std::string_view kId = R"("id":"3f2b7c1e-5d4a-4b6c-8e9f-0a1b2c3d4e5f")";
  // In a fmt pattern a doubled brace stands for one literal brace, so the result is [{id,rest}]
  // with the id key first. The rest must be given without a leading comma.
  const auto one = [&](std::string_view rest) { return fmt::format("[{{{},{}}}]", kId, rest); };
  constexpr std::string_view kRest =
      R"("kind":"offline","severity":"info","title":"T","created_at":"2025-06-01T10:00:00Z","read":true,"dismissed":false)";
  // These strings own the text that the table below views, so they must stay alive in a named
  // array until the loop ends. The table refers to them by index, so a row inserted here shifts
  // the expected results. The link row again uses doubled braces, which give an empty object.
  const std::string inputs[] = {
      one(kRest),
      one(R"("kind":"offline","severity":"info","title":"T","created_at":"2025-06-01T10:00:00Z","read":true)"),
      one(R"("kind":"offline","severity":"paused","title":"T","created_at":"2025-06-01T10:00:00Z","read":true,"dismissed":false)"),
      one(R"("kind":"offline","severity":1,"title":"T","created_at":"2025-06-01T10:00:00Z","read":true,"dismissed":false)"),
      R"([{"id":"not-a-uuid","kind":"offline"}])",
      one(fmt::format(R"({},"link":{{}})", kRest)),
      one(fmt::format(R"({},"resolved_at":"yesterday")", kRest)),
      one(R"("kind":"offline","severity":"info","title":"T","created_at":1,"read":true,"dismissed":false)"),
  };
  // Values are checked as they are read: the bad id is refused at column 19, although that notice
  // also lacks required keys. Missing keys are known only at the end of an object, so dismissed is
  // reported at column 140, the last byte before the brace. For the empty link the column is 167,
  // its opening brace. In the bad time, offset 0 counts within the string, while column 184 counts
  // within the whole document.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {inputs[0], "accepted"},
      {inputs[1], "missing field `dismissed` at line 1 column 140"},
      {inputs[2], "unknown variant `paused`, expected `needs_you` or `info` at line 1 column 82"},
      {inputs[3], "invalid type: integer `1`, expected enum NoticeSeverity at line 1 column 75"},
      {inputs[4], "invalid UUID: string \"not-a-uuid\" at line 1 column 19"},
      {inputs[5], "missing field `pick_id` at line 1 column 167"},
      {inputs[6], "invalid RFC 3339 time: expected the year as 4 digits at offset 0 at line 1 column 184"},
      {inputs[7], "invalid type: integer `1`, expected a string at line 1 column 107"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(notices_outcome(input), expected) << input;
}

// ---- optional numbers of a session reply ----

TEST(SessionReply, OptionalNumbersTakeNullAsAbsent) {
  using api::RefreshTokenResponse;
  // One optional number is null and the other is given, so the two results can be told apart.
  auto reply = read<RefreshTokenResponse>(
      R"({"access_token":"a","refresh_token":"r","expires_at":null,"expires_in":60})");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->expires_at, std::nullopt);
  EXPECT_EQ(reply->expires_in, 60);
  // Optional does not mean lenient: a fraction or a quoted number is still refused. In the array
  // form ["a"] ends before the required refresh_token, so the length is refused, and the message
  // names the full count of 4 elements.
  const Case refusals[] = {
      {R"({"access_token":"a"})", "missing field `refresh_token` at line 1 column 19"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 56"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":"60"})",
       "invalid type: string \"60\", expected i64 at line 1 column 57"},
      {R"(["a"])",
       "invalid length 1, expected struct RefreshTokenResponse with 4 elements at line 1 column 4"},
  };
  for (const auto& c : refusals) EXPECT_EQ(outcome<RefreshTokenResponse>(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace ombrel::json
