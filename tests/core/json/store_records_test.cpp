// Shapes of the local store's files: map files, the settings file, notices; and the session reply's
// optional numbers. The pick records are tested as themselves, in tests/records.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "core/json/outcome.hpp"

namespace ombrel::json {
namespace {

using testing::Case;
using testing::outcome;

TEST(MapFiles, AllValuesOfOneKindAndTheLaterKeyWins) {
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
  EXPECT_EQ(outcome<TextMap>(R"({"a":1})"),
            "invalid type: integer `1`, expected a string at line 1 column 6");

  EXPECT_EQ(read<TextMap>(R"( {"h":"first","h":"second"} )").value(), (TextMap{{"h", "second"}}));
  EXPECT_EQ(read<NumberMap>(R"({"h":-5,"g":9223372036854775807})").value(),
            (NumberMap{{"h", -5}, {"g", 9223372036854775807}}));
  EXPECT_EQ(write(NumberMap{{"b", 1}, {"B", 2}, {"a", 3}, {"ab", 4}}), R"({"B":2,"a":3,"ab":4,"b":1})");
  EXPECT_EQ(write(TextMap{}), "{}");
}

// ---- settings ----

struct Settings {
  std::string api_base = "https://built-in.example";
  std::optional<std::string> anon_key = "built-in-key";
  bool keep_awake = true;
  std::uint32_t pace_per_hour = 12;
  std::uint64_t max_holds = 2;
  std::optional<std::string> device_id;
  std::optional<std::pair<std::int32_t, std::int32_t>> panel_position;
  static constexpr auto json_record() {
    return record("Config", defaulted("api_base", &Settings::api_base),
                  defaulted("anon_key", &Settings::anon_key), defaulted("keep_awake", &Settings::keep_awake),
                  defaulted("pace_per_hour", &Settings::pace_per_hour),
                  defaulted("max_holds", &Settings::max_holds), defaulted("device_id", &Settings::device_id),
                  defaulted("panel_position", &Settings::panel_position));
  }
};

TEST(SettingsFile, AbsentKeysKeepTheStartingValues) {
  Settings start;
  start.anon_key = "from-environment";

  auto only_awake = read<Settings>(R"({"keep_awake":false,"unknown":{"x":[1]}})", start);
  ASSERT_TRUE(only_awake) << only_awake.error().text();
  EXPECT_FALSE(only_awake->keep_awake);
  EXPECT_EQ(only_awake->anon_key, "from-environment");
  EXPECT_EQ(only_awake->pace_per_hour, 12u);

  auto no_key = read<Settings>(R"({"anon_key":null,"panel_position":[-40,25]})", start);
  ASSERT_TRUE(no_key) << no_key.error().text();
  EXPECT_EQ(no_key->anon_key, std::nullopt);
  EXPECT_EQ(no_key->panel_position, std::pair(-40, 25));

  auto array_form = read<Settings>(R"(["https://other",null,false])", start);
  ASSERT_TRUE(array_form) << array_form.error().text();
  EXPECT_EQ(array_form->api_base, "https://other");
  EXPECT_EQ(array_form->anon_key, std::nullopt);
  EXPECT_EQ(array_form->max_holds, 2u);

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
      {R"({"api_base":"a","api_base":"b"})", "duplicate field `api_base` at line 1 column 26"},
      {R"(["a",null,true,1,2,null,null,"extra"])", "trailing characters at line 1 column 30"},
  };
  for (const auto& c : refusals) EXPECT_EQ(outcome<Settings>(c.input), c.expected) << c.input;
}

// ---- notices ----

enum class NoticeSeverity { NeedsYou, Info };
constexpr auto json_enum(tag<NoticeSeverity>) {
  return enumeration<NoticeSeverity>("NoticeSeverity", {"needs_you", "info"});
}

struct NoticeLink {
  std::string pick_id;
  static constexpr auto json_record() {
    return record("NoticeLink", required("pick_id", &NoticeLink::pick_id));
  }
};

// A codec of our own: texts that must be lower case.
struct LowerCase {
  static bool read(Reader& in, std::string& out) {
    if (!in.read_string(out)) return false;
    for (char c : out) {
      if (c >= 'A' && c <= 'Z') return in.fail(fmt::format("invalid id: {}", out));
    }
    return true;
  }
  static void write(Writer& out, const std::string& value) { out.string(value); }
};

struct Notice {
  std::string id;
  NoticeSeverity severity = NoticeSeverity::Info;
  std::string title;
  std::optional<std::string> detail;
  bool read = false;
  std::optional<NoticeLink> link;
  std::optional<std::string> portal_host;
  static constexpr auto json_record() {
    return record("Notice", required<LowerCase>("id", &Notice::id), required("severity", &Notice::severity),
                  required("title", &Notice::title), optional("detail", &Notice::detail),
                  required("read", &Notice::read), optional("link", &Notice::link),
                  optional<LowerCase>("portal_host", &Notice::portal_host).omit_when_empty());
  }
};

TEST(NoticeList, OptionalKeysMayBeAbsentOrNullAndAreWrittenAsNull) {
  auto notices = read<std::vector<Notice>>(
      R"([{"id":"a1","severity":"info","title":"T","read":false,"link":{"pick_id":"p","x":1},"portal_host":null},)"
      R"({"id":"b2","severity":"needs_you","title":"U","read":true,"detail":null,"portal_host":"acme.example"}])");
  ASSERT_TRUE(notices) << notices.error().text();
  ASSERT_EQ(notices->size(), 2u);
  EXPECT_EQ((*notices)[0].link->pick_id, "p");
  EXPECT_EQ((*notices)[1].severity, NoticeSeverity::NeedsYou);
  EXPECT_EQ(write(*notices),
            R"([{"id":"a1","severity":"info","title":"T","detail":null,"read":false,"link":{"pick_id":"p"}},)"
            R"({"id":"b2","severity":"needs_you","title":"U","detail":null,"read":true,"link":null,)"
            R"("portal_host":"acme.example"}])");
  EXPECT_EQ(write(std::vector<Notice>{}), "[]");

  const Case refusals[] = {
      {R"([{"id":"a","severity":"info","title":"T"}])", "missing field `read` at line 1 column 40"},
      {R"([{"id":"a","severity":"paused","title":"T","read":true}])",
       "unknown variant `paused`, expected `needs_you` or `info` at line 1 column 30"},
      {R"([{"id":"a","severity":1,"title":"T","read":true}])",
       "invalid type: integer `1`, expected enum NoticeSeverity at line 1 column 23"},
      {R"([{"id":"A","severity":"info","title":"T","read":true}])", "invalid id: A at line 1 column 10"},
      {R"([{"id":"a","severity":"info","title":"T","read":true,"link":{}}])",
       "missing field `pick_id` at line 1 column 61"},
      {R"([{"id":"a","severity":"info","title":"T","read":true,"portal_host":"X"}])",
       "invalid id: X at line 1 column 70"},
  };
  for (const auto& c : refusals) EXPECT_EQ(outcome<std::vector<Notice>>(c.input), c.expected) << c.input;
}

// ---- optional numbers of a session reply ----

struct RefreshTokenResponse {
  std::string access_token, refresh_token;
  std::optional<std::int64_t> expires_at, expires_in;
  static constexpr auto json_record() {
    using R = RefreshTokenResponse;
    return record("RefreshTokenResponse", required("access_token", &R::access_token),
                  required("refresh_token", &R::refresh_token), optional("expires_at", &R::expires_at),
                  optional("expires_in", &R::expires_in));
  }
};

TEST(SessionReply, OptionalNumbersTakeNullAsAbsent) {
  auto reply = read<RefreshTokenResponse>(
      R"({"access_token":"a","refresh_token":"r","expires_at":null,"expires_in":60})");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->expires_at, std::nullopt);
  EXPECT_EQ(reply->expires_in, 60);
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
