// The account-settings and needs-you replies under the shared reading rules.
#include <gtest/gtest.h>

#include "api/needs_you.hpp"
#include "api/state_records.hpp"

namespace ombrel::api {
namespace {

// Used by both refusal tests, one for the state answer and one for the needs-you list. Each
// compares `message` as exact text, so rewording a reader's message fails the matching case here.
struct RefusalCase {
  std::string body;
  std::string message;  // the refusal without its position; empty: the reply reads
};

// A record can arrive as an object or as an array of its fields in order, so both empty forms
// leave each field at its default. The third body adds whitespace around and inside the braces,
// which must change nothing.
TEST(StateResponseReading, EmptyObjectAndEmptyArrayGiveEveryDefault) {
  for (std::string_view body : {"{}", "[]", " \n{ }\t"}) {
    auto answer = read_state_answer(body);
    ASSERT_TRUE(answer.has_value()) << body << ": " << answer.error().text();
    EXPECT_EQ(*answer, StateAnswer{}) << body;
    // Comparing with StateAnswer{} would pass whatever the defaults were, so the ones that matter
    // are pinned here by value: 20 seconds between polls, and two optionals that start out absent.
    EXPECT_EQ(answer->settings.poll_interval_seconds, 20u);
    EXPECT_FALSE(answer->settings.resume_kit.has_value());
    EXPECT_FALSE(answer->settings.quiet_hours.has_value());
  }
}

TEST(StateResponseReading, ReadsTheArrayFormAndNestedRecords) {
  // Array elements are matched by position: true is `paused`, the null is accepted for the second
  // field, and "brisk" lands in `pace_profile`. The array stops after three elements, and the
  // fields beyond them keep their defaults.
  auto answer = read_state_answer(R"([true, null, "brisk"])");
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_TRUE(answer->settings.paused);
  EXPECT_EQ(answer->settings.pace_profile, "brisk");
  EXPECT_FALSE(answer->settings.auto_mode);

  // The numbers sit on the upper limits: 4294967295 is the largest u32 and 18446744073709551615
  // the largest u64. The "unknown" member has to be skipped whole, nested arrays and objects
  // included, without showing up in `unread`.
  answer = read_state_answer(R"({
    "held_count": 4294967295, "poll_interval_seconds": 18446744073709551615, "resume_kit": [],
    "unknown": {"deep": [1, {"x": [null]}]}, "quiet_hours": {},
    "ats_hold_windows": {"workday": {}, "greenhouse": [600, true], "b": {"window_seconds": 5}, "b": {"window_seconds": 9},
                         "wd": {"window_seconds": -7, "keepalive_extends": true}},
    "expired_holds": [["h1", "p1"], {"hold_id": "h2", "pick_id": "p2", "refill_count": -3}],
    "auto_mode": true})");
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_TRUE(answer->unread.empty());
  StateResponse& state = answer->settings;
  EXPECT_EQ(state.held_count, 4294967295u);
  EXPECT_EQ(state.poll_interval_seconds, 18446744073709551615u);
  // An empty list is a value of its own: `resume_kit` becomes a present, empty vector, not the
  // absent optional of the default. The empty `quiet_hours` object on the next line is present in
  // the same way.
  EXPECT_EQ(state.resume_kit, std::vector<records::ResumeRendition>{});
  EXPECT_EQ(state.quiet_hours, QuietHours{});
  EXPECT_TRUE(state.auto_mode);
  // Five entries are written but "b" occurs twice, which leaves four keys. In a map the later
  // entry replaces the earlier, so "b" ends with 9 and not 5. A record's own field given twice is
  // refused instead, as the `stateless` case in the next test shows.
  ASSERT_EQ(state.ats_hold_windows.size(), 4u);
  // The map iterates in key order, not reply order: "workday" is written first, but "b" sorts
  // before it.
  EXPECT_EQ(state.ats_hold_windows.begin()->first, "b");
  EXPECT_EQ(state.ats_hold_windows["b"].window_seconds, 9);
  EXPECT_EQ(state.ats_hold_windows["workday"], AtsHoldWindow{});
  // The array form [600, true] fills the first two fields and leaves `keepalive_extends` false.
  // The "wd" entry below shows that a negative window is read as it stands, with no clamping to
  // zero.
  EXPECT_EQ(state.ats_hold_windows["greenhouse"], (AtsHoldWindow{600, true, false}));
  EXPECT_EQ(state.ats_hold_windows["wd"], (AtsHoldWindow{-7, false, true}));
  // Array and object forms can be mixed within one list. The first hold leaves out `refill_count`
  // and gets 0, and the second keeps its negative count.
  EXPECT_EQ(state.expired_holds, (std::vector<ExpiredHold>{{"h1", "p1", 0}, {"h2", "p2", -3}}));

  answer = read_state_answer(
      R"({"resume_kit":[{"id":"r1","name":"CV","version":2,"sha256":"ab","format":"pdf","chosen":true}],
          "quiet_hours":{"start":"22:00","end":"07:00","timezone":"Europe/Berlin"}})");
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  ASSERT_EQ(answer->settings.resume_kit->size(), 1u);
  EXPECT_TRUE(answer->settings.resume_kit->front().chosen);
  EXPECT_EQ(answer->settings.quiet_hours, (QuietHours{"22:00", "07:00", "Europe/Berlin"}));
}

// Each field is read on its own: a field the rules refuse is named with the refusal and left at its
// default, and the field beside it ("paused": true) still reads.
TEST(StateResponseReading, AFieldTheRulesRefuseIsUnreadAndItsNeighboursRead) {
  // Each case holds one field as raw JSON and the single UnreadField it must give. A fault deep
  // inside a field is reported under the top-level key: a null `stateless` within window "w" makes
  // the whole of `ats_hold_windows` unread. Number messages show the parsed value and not the
  // source text, so 3e1 is reported as `30.0`.
  const std::pair<std::string_view, UnreadField> cases[] = {
      {R"("paused":null)", {"paused", "invalid type: null, expected a boolean"}},
      {R"("auto_mode":null)", {"auto_mode", "invalid type: null, expected a boolean"}},
      {R"("held_count":-1)", {"held_count", "invalid value: integer `-1`, expected u32"}},
      {R"("held_count":4294967296)", {"held_count", "invalid value: integer `4294967296`, expected u32"}},
      {R"("held_count":null)", {"held_count", "invalid type: null, expected u32"}},
      {R"("poll_interval_seconds":30.0)",
       {"poll_interval_seconds", "invalid type: floating point `30.0`, expected u64"}},
      {R"("poll_interval_seconds":3e1)",
       {"poll_interval_seconds", "invalid type: floating point `30.0`, expected u64"}},
      {R"("poll_interval_seconds":-1)",
       {"poll_interval_seconds", "invalid value: integer `-1`, expected u64"}},
      {R"("pace_profile":-5)", {"pace_profile", "invalid type: integer `-5`, expected a string"}},
      {R"("ats_hold_windows":null)", {"ats_hold_windows", "invalid type: null, expected a map"}},
      {R"("ats_hold_windows":[])", {"ats_hold_windows", "invalid type: sequence, expected a map"}},
      {R"("ats_hold_windows":{"w":{"stateless":null}})",
       {"ats_hold_windows", "invalid type: null, expected a boolean"}},
      {R"("ats_hold_windows":{"w":{"window_seconds":9223372036854775808}})",
       {"ats_hold_windows", "invalid value: integer `9223372036854775808`, expected i64"}},
      {R"("ats_hold_windows":{"w":{"stateless":true,"stateless":false}})",
       {"ats_hold_windows", "duplicate field `stateless`"}},
      {R"("expired_holds":null)", {"expired_holds", "invalid type: null, expected a sequence"}},
      {R"("expired_holds":[{"hold_id":"h"}])", {"expired_holds", "missing field `pick_id`"}},
      {R"("expired_holds":[["h"]])",
       {"expired_holds", "invalid length 1, expected struct ExpiredHold with 3 elements"}},
      {R"("expired_holds":[["h","p",1,2]])", {"expired_holds", "trailing characters"}},
      {R"("expired_holds":[{"hold_id":"h","pick_id":"p","refill_count":1.5}])",
       {"expired_holds", "invalid type: floating point `1.5`, expected i64"}},
      {R"("quiet_hours":"22:00")",
       {"quiet_hours", "invalid type: string \"22:00\", expected struct QuietHours"}},
      {R"("resume_kit":{})", {"resume_kit", "invalid type: map, expected a sequence"}},
      {R"("auto_mode":true,"auto_mode":true)", {"auto_mode", "duplicate field `auto_mode`"}},
  };
  for (const auto& [field, unread] : cases) {
    // The refused field is placed once before `paused` and once after it. A reader that gave up at
    // the refused value would pass the second order and fail the first, where `paused` is still to
    // come.
    for (const std::string& body :
         {"{" + std::string(field) + R"(,"paused":true})", R"({"paused":true,)" + std::string(field) + "}"}) {
      // The case about `paused` itself can't be joined to another `paused`, since that would raise
      // the duplicate refusal instead. It runs alone below the inner loop.
      if (unread.key == "paused") continue;
      auto answer = read_state_answer(body);
      ASSERT_TRUE(answer.has_value()) << body << ": " << answer.error().text();
      // The whole vector is compared, so a refusal must be listed exactly once. That matters for
      // the doubled `auto_mode`, which occurs twice in the body but gives one entry.
      EXPECT_EQ(answer->unread, std::vector<UnreadField>{unread}) << body;
      EXPECT_FALSE(answer->readable(unread.key)) << body;
      EXPECT_TRUE(answer->readable("paused")) << body;
      EXPECT_TRUE(answer->settings.paused) << body;
      // Comparing the complete record with the defaults plus `paused` shows two things at once:
      // the refused field kept nothing of a partly read value, and no other field was touched.
      StateResponse defaults;
      defaults.paused = true;
      EXPECT_EQ(answer->settings, defaults) << body;
    }
    if (unread.key == "paused") {
      auto answer = read_state_answer("{" + std::string(field) + "}");
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->unread, std::vector<UnreadField>{unread});
    }
  }
  // A key given twice: neither value is taken.
  auto answer = read_state_answer(R"({"paused":true,"quiet_hours":{},"paused":false})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->unread, (std::vector<UnreadField>{{"paused", "duplicate field `paused`"}}));
  // False is both the default and the second value here, so this line shows only that the first
  // value was dropped. The doubled `auto_mode` in the table is true both times and still ends
  // false, which shows that the later value isn't kept either.
  EXPECT_FALSE(answer->settings.paused);
  EXPECT_EQ(answer->settings.quiet_hours, QuietHours{});
  // In the array form too.
  answer = read_state_answer(R"(["yes", null, "slow"])");
  ASSERT_TRUE(answer.has_value());
  // An element refused in the array form is named by the field its position stands for. Reading
  // goes on after it, so the third element still reaches `pace_profile`.
  EXPECT_EQ(answer->unread,
            (std::vector<UnreadField>{{"paused", "invalid type: string \"yes\", expected a boolean"}}));
  EXPECT_EQ(answer->settings.pace_profile, "slow");
}

// Reading field by field stops at faults in the answer as a whole. Text after the value, input
// that ends early, a broken literal or a wrong top-level type refuse the entire reply, even where
// `paused` had already been read. An array of nine elements fills the record, so a tenth counts as
// trailing characters.
TEST(StateResponseReading, RefusesWhatIsNotOneAnswer) {
  const RefusalCase cases[] = {
      {R"({"paused":true} x)", "trailing characters"},
      {R"({"paused":true,)", "EOF while parsing a value"},
      {R"({"paused":tru})", "expected ident"},
      {R"([false,null,null,false,0,null,{},[],20,"extra"])", "trailing characters"},
      {R"("state")", "invalid type: string \"state\", expected struct StateResponse"},
      {"null", "invalid type: null, expected struct StateResponse"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto answer = read_state_answer(c.body);
    ASSERT_FALSE(answer.has_value()) << c.body;
    EXPECT_EQ(answer.error().message, c.message) << c.body;
    // A refusal of a body with text in it must carry a line number above zero. The empty body is
    // not held to that.
    if (!c.body.empty()) {
      EXPECT_GT(answer.error().line, 0u) << c.body;
    }
  }
}

// The three results differ for a caller: null gives no QuietHours at all, {} gives one whose
// members are all absent, and [null,"07:00"] gives one with only `end` set, because `start` is
// null and `timezone` is left out.
TEST(StateResponseReading, NullQuietHoursIsNoWindowAndAnEmptyObjectIsAnEmptyWindow) {
  EXPECT_EQ(read_state_answer(R"({"quiet_hours":null})")->settings.quiet_hours, std::nullopt);
  EXPECT_EQ(read_state_answer(R"({"quiet_hours":{}})")->settings.quiet_hours, QuietHours{});
  EXPECT_EQ(read_state_answer(R"({"quiet_hours":[null,"07:00"]})")->settings.quiet_hours,
            (QuietHours{std::nullopt, "07:00", std::nullopt}));
}

// Enough members for a row to be read as an object, written without braces so that row() can add
// more after them.
constexpr std::string_view kRowCore =
    R"("pick_id":"p","company":"Acme","title":"Engineer","url":"https://x","ats":"workday")";

// Builds a list of one row. `extra` is raw JSON members without a leading comma:
// "handed_off":false becomes [{...,"handed_off":false}]. The comma is added only when there is
// something to follow it, as a trailing one would not be valid JSON.
std::string row(std::string_view extra = "") {
  return "[{" + std::string(kRowCore) + (extra.empty() ? "" : ",") + std::string(extra) + "}]";
}

TEST(NeedsYouReading, ReadsRowsQuestionsAndChoicesWithTheirDefaults) {
  auto rows = read_needs_you_list(row());
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  const NeedsYouRow& bare = rows->front();
  EXPECT_EQ(bare.company, "Acme");
  EXPECT_EQ(bare.park_reason, std::nullopt);
  EXPECT_EQ(bare.options, std::nullopt);
  EXPECT_EQ(bare.handed_off, std::nullopt);
  EXPECT_TRUE(bare.questions.empty());

  EXPECT_TRUE(read_needs_you_list("[]")->empty());
  // Five elements in the order `pick_id`, `company`, `title`, `url`, `ats` are enough for a row in
  // array form. The other thirteen of its eighteen fields take their defaults.
  EXPECT_EQ(read_needs_you_list(R"([["p","Acme","Engineer","https://x","workday"]])")->front().ats,
            "workday");

  // `open_question_count` is given as null and later as a number, and the whole list is refused
  // for it. The needs-you reader has no list of unread fields to fall back on, unlike the state
  // answer.
  rows = read_needs_you_list(row(R"("options":null,"open_question_count":null,"handed_off":false,
      "questions":[{"id":"q1","question_text":"Why?"},["q2",null,"Where?"],
                   {"id":"q3","question_text":"Pick","options":[{"value":"a","label":"A","extra":1},["b","B"]],
                    "required":null,"options_truncated":true,"position":-2147483648}],
      "open_question_count":4294967295)"));
  ASSERT_FALSE(rows.has_value()) << "open_question_count given twice";
  EXPECT_EQ(rows.error().message, "duplicate field `open_question_count`");

  rows = read_needs_you_list(row(R"("options":null,"handed_off":false,"park_reason":"resume_missing",
      "questions":[{"id":"q1","question_text":"Why?"},["q2",null,"Where?"],
                   {"id":"q3","question_text":"Pick","options":[{"value":"a","label":"A","extra":1},["b","B"]],
                    "required":null,"options_truncated":true,"position":-2147483648}],
      "open_question_count":4294967295,"portal_host":"acme.wd1.myworkdayjobs.com")"));
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  const NeedsYouRow& full = rows->front();
  // `handed_off` is an optional boolean, so an explicit false has to stay apart from the absent
  // value that the bare row gave.
  EXPECT_EQ(full.handed_off, false);
  EXPECT_EQ(full.park_reason, "resume_missing");
  EXPECT_EQ(full.open_question_count, 4294967295u);
  ASSERT_EQ(full.questions.size(), 3u);
  // Only `id` and `question_text` were sent. The optional members stay absent, while `position` is
  // a plain number and falls back to 0.
  EXPECT_EQ(full.questions[0], (NeedsYouQuestion{"q1", std::nullopt, "Why?", std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt, std::nullopt, 0}));
  EXPECT_EQ(full.questions[1].question_text, "Where?");
  // The unknown `extra` member of the first option is skipped, and the second option comes in
  // array form. Both end up as the same kind of record.
  EXPECT_EQ(full.questions[2].options, (std::vector<ParkOption>{{"a", "A"}, {"b", "B"}}));
  // For an optional member a null reads the same as leaving it out. `position`, which isn't
  // optional, refuses null in the table below.
  EXPECT_EQ(full.questions[2].required, std::nullopt);
  EXPECT_EQ(full.questions[2].options_truncated, true);
  // -2147483648 is the smallest i32. The table below holds the other side, where 2147483648, one
  // above the largest, is refused.
  EXPECT_EQ(full.questions[2].position, -2147483648);
  EXPECT_EQ(full.portal_host, "acme.wd1.myworkdayjobs.com");
}

TEST(NeedsYouReading, RefusesWhatTheRulesRefuse) {
  // One bad member anywhere refuses the whole list. When several required members are missing, the
  // first in field order is named: the row without `company` and `ats` reports `company`, and an
  // empty option reports `value` before `label`. An array has to reach its last required element,
  // so four elements, which stop short of `ats`, give an invalid length.
  const RefusalCase cases[] = {
      {"{}", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {R"([{"pick_id":"p","title":"t","url":"u"}])", "missing field `company`"},
      {R"([{"pick_id":"p","company":"c","title":"t","url":"u"}])", "missing field `ats`"},
      {R"([["p","c","t","u"]])", "invalid length 4, expected struct NeedsYouRow with 18 elements"},
      {row(R"("questions":null)"), "invalid type: null, expected a sequence"},
      {row(R"("open_question_count":-1)"), "invalid value: integer `-1`, expected u32"},
      {row(R"("handed_off":"yes")"), "invalid type: string \"yes\", expected a boolean"},
      {row(R"("questions":[{"id":"q"}])"), "missing field `question_text`"},
      {row(R"("questions":[{"question_text":"t"}])"), "missing field `id`"},
      {row(R"("questions":[["q",null]])"),
       "invalid length 2, expected struct NeedsYouQuestion with 9 elements"},
      {row(R"("questions":[{"id":"q","question_text":"t","position":null}])"),
       "invalid type: null, expected i32"},
      {row(R"("questions":[{"id":"q","question_text":"t","position":2147483648}])"),
       "invalid value: integer `2147483648`, expected i32"},
      {row(R"("options":[{"value":"a"}])"), "missing field `label`"},
      {row(R"("options":[{}])"), "missing field `value`"},
      {row(R"("options":[["a"]])"), "invalid length 1, expected struct ParkOption with 2 elements"},
      {row(R"("options":{})"), "invalid type: map, expected a sequence"},
      {row() + "]", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto rows = read_needs_you_list(c.body);
    ASSERT_FALSE(rows.has_value()) << c.body;
    EXPECT_EQ(rows.error().message, c.message) << c.body;
  }
  // These are the accepted counterparts of two refusals above: `options` is optional and takes
  // null where `questions` does not, and `required` keeps an explicit false.
  EXPECT_TRUE(read_needs_you_list(row(R"("options":null)")).has_value());
  EXPECT_EQ(read_needs_you_list(row(R"("questions":[{"id":"q","question_text":"t","required":false}])"))
                ->front()
                .questions.front()
                .required,
            false);
}

}  // namespace
}  // namespace ombrel::api
