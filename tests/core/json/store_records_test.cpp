// Shapes of the local store's files: map files, the settings file, picks and the held-pick cache,
// notices; and the session reply's optional numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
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

// ---- picks and the held-pick cache ----

struct PullJob {
  std::string company, title, url, ats;
  static constexpr auto json_record() {
    return record("PullJob", required("company", &PullJob::company), required("title", &PullJob::title),
                  required("url", &PullJob::url), required("ats", &PullJob::ats));
  }
};

struct ResumeRendition {
  std::string id, name;
  std::int64_t version = 0;
  std::string sha256, format;
  bool on_this_device = false;
  std::string sync_state;
  bool used_for_applications = false;
  bool chosen = false;
  static constexpr auto json_record() {
    using R = ResumeRendition;
    return record(
        "ResumeRendition", required("id", &R::id), required("name", &R::name),
        required("version", &R::version), required("sha256", &R::sha256), defaulted("format", &R::format),
        write_only("on_this_device", &R::on_this_device), write_only("sync_state", &R::sync_state),
        write_only("used_for_applications", &R::used_for_applications), defaulted("chosen", &R::chosen));
  }
};

struct PullPick {
  std::string pick_id;
  PullJob job;
  std::vector<std::string> approved_texts, link_bank;
  std::map<std::string, std::string> identity;
  std::unordered_map<std::string, std::string> bank_by_key;
  std::int64_t record_version = 0;
  std::vector<ResumeRendition> resume_renditions;
  bool auto_mode = false;
  std::string mode = "fill";
  static constexpr auto json_record() {
    using P = PullPick;
    return record("PullPick", required("pick_id", &P::pick_id), required("job", &P::job),
                  defaulted("approved_texts", &P::approved_texts), defaulted("link_bank", &P::link_bank),
                  defaulted("identity", &P::identity), defaulted("bank_by_key", &P::bank_by_key),
                  defaulted("record_version", &P::record_version),
                  defaulted("resume_renditions", &P::resume_renditions),
                  defaulted("auto_mode", &P::auto_mode), defaulted("mode", &P::mode));
  }
};

struct CachedHold {
  PullPick pick;
  static constexpr auto json_record() { return record("CachedHold", required("pick", &CachedHold::pick)); }
};

using HeldPicks = std::unordered_map<std::string, CachedHold>;

constexpr std::string_view kJob = R"({"company":"Acme","title":"Dev","url":"https://x","ats":"workday"})";

std::string pick(std::string_view extra = "") {
  return R"({"pick_id":"p1","job":)" + std::string(kJob) + (extra.empty() ? "" : ",") + std::string(extra) +
         "}";
}

TEST(PickRecords, DefaultsAndRefusals) {
  auto bare = read<PullPick>(pick());
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->mode, "fill");
  EXPECT_EQ(bare->record_version, 0);
  EXPECT_FALSE(bare->auto_mode);
  EXPECT_TRUE(bare->approved_texts.empty() && bare->link_bank.empty() && bare->identity.empty() &&
              bare->bank_by_key.empty() && bare->resume_renditions.empty());

  const std::string inputs[] = {
      R"({"pick_id":"p1"})",
      R"({"pick_id":"p1","job":{"company":"Acme","title":"Dev","url":"https://x"}})",
      pick(R"("record_version":null)"),
      pick(R"("identity":{"first_name":"Ada","age":36})"),
      pick(R"("mode":null)"),
      R"(["p1"])",
      R"("p1")",
      R"({"pick_id":"p1","pick_id":"p2","job":{}})",
      pick(R"("resume_renditions":[{"id":"r","name":"cv.pdf","version":1}])"),
  };
  const std::string_view expected[] = {
      "missing field `job` at line 1 column 15",
      "missing field `ats` at line 1 column 71",
      "invalid type: null, expected i64 at line 1 column 110",
      "invalid type: integer `36`, expected a string at line 1 column 128",
      "invalid type: null, expected a string at line 1 column 100",
      "invalid length 1, expected struct PullPick with 10 elements at line 1 column 5",
      "invalid type: string \"p1\", expected struct PullPick at line 1 column 4",
      "duplicate field `pick_id` at line 1 column 25",
      "missing field `sha256` at line 1 column 147",
  };
  for (std::size_t i = 0; i < std::size(inputs); ++i)
    EXPECT_EQ(outcome<PullPick>(inputs[i]), expected[i]) << inputs[i];
}

TEST(PickRecords, RenditionsReadSixKeysAndWriteNine) {
  auto rendition = read<ResumeRendition>(
      R"({"id":"r","name":"cv.pdf","version":3,"sha256":"ab","on_this_device":true,"sync_state":"x"})");
  ASSERT_TRUE(rendition) << rendition.error().text();
  EXPECT_EQ(rendition->format, "");
  EXPECT_FALSE(rendition->chosen);
  EXPECT_FALSE(rendition->on_this_device);  // derived here, never read
  EXPECT_EQ(rendition->sync_state, "");
  EXPECT_EQ(write(*rendition),
            R"({"id":"r","name":"cv.pdf","version":3,"sha256":"ab","format":"","on_this_device":false,)"
            R"("sync_state":"","used_for_applications":false,"chosen":false})");
  EXPECT_EQ(outcome<ResumeRendition>(R"(["r","cv.pdf",3,"ab","pdf",true])"), "accepted");
  EXPECT_EQ(outcome<ResumeRendition>(R"(["r","cv.pdf",3,"ab","pdf",true,false])"),
            "trailing characters at line 1 column 33");
  EXPECT_EQ(outcome<ResumeRendition>(R"(["r","cv.pdf",3])"),
            "invalid length 3, expected struct ResumeRendition with 6 elements at line 1 column 15");
}

TEST(PickRecords, PickWritesTenKeysAndReadsBack) {
  PullPick p;
  p.pick_id = "p1";
  p.job = {"Acme \"R&D\"", "Dev", "https://x", "workday"};
  p.identity = {{"z", "1"}, {"a", "2"}};
  p.bank_by_key = {{"k", "v"}};
  p.record_version = -7;
  p.resume_renditions.push_back({"r", "cv.pdf", 1, "ab", "pdf", true, "synced", true, true});
  const std::string text = write(p);
  EXPECT_EQ(
      text,
      R"({"pick_id":"p1","job":{"company":"Acme \"R&D\"","title":"Dev","url":"https://x","ats":"workday"},)"
      R"("approved_texts":[],"link_bank":[],"identity":{"a":"2","z":"1"},"bank_by_key":{"k":"v"},)"
      R"("record_version":-7,"resume_renditions":[{"id":"r","name":"cv.pdf","version":1,"sha256":"ab",)"
      R"("format":"pdf","on_this_device":true,"sync_state":"synced","used_for_applications":true,)"
      R"("chosen":true}],"auto_mode":false,"mode":"fill"})");
  auto back = read<PullPick>(text);
  ASSERT_TRUE(back) << back.error().text();
  std::string expected = text;
  for (const auto& [from, to] :
       {std::pair<std::string_view, std::string_view>{"\"on_this_device\":true", "\"on_this_device\":false"},
        {"\"sync_state\":\"synced\"", "\"sync_state\":\"\""},
        {"\"used_for_applications\":true", "\"used_for_applications\":false"}}) {
    expected.replace(expected.find(from), from.size(), to);
  }
  EXPECT_EQ(write(*back), expected);
}

TEST(HeldPickCache, WholeCacheFailsOnOneBadPickAndLaterHoldIdWins) {
  const std::string first = pick();
  const std::string second = R"({"pick_id":"p2","job":)" + std::string(kJob) + "}";
  auto cache = read<HeldPicks>(R"({"h1":{"pick":)" + first + R"(},"h1":{"pick":)" + second + "}}");
  ASSERT_TRUE(cache) << cache.error().text();
  ASSERT_EQ(cache->size(), 1u);
  EXPECT_EQ(cache->at("h1").pick.pick_id, "p2");

  EXPECT_EQ(outcome<HeldPicks>("[]"), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(outcome<HeldPicks>(R"({"h1":{"pick":)" + first + R"(},"h2":{}})"),
            "missing field `pick` at line 1 column 111");
  EXPECT_EQ(outcome<HeldPicks>(R"({"h1":[]})"),
            "invalid length 0, expected struct CachedHold with 1 element at line 1 column 7");
  EXPECT_EQ(write(HeldPicks{}), "{}");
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
