// The JSON layer's reading rules on real backend replies: the account settings reply and the
// needs-you rows, refusal texts and positions exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/needs_you.hpp"
#include "api/state_records.hpp"
#include "core/json/json.hpp"
#include "records/pick_json.hpp"

namespace ombrel::json {
namespace {

using api::AtsHoldWindow;
using api::ExpiredHold;
using api::NeedsYouQuestion;
using api::NeedsYouRow;
using api::ParkOption;
using api::QuietHours;
using api::StateResponse;
using Rendition = records::ResumeRendition;

// One input with its expected outcome. A set record means acceptance and the refusal text is then
// ignored; an empty one, written {} in the tables, means the input must be refused with exactly
// that text.
template <typename T>
struct Expectation {
  // A view, so the text must outlive the table: literals do, and built texts need a named owner.
  std::string_view input;
  std::optional<T> record;     // accepted as this record
  std::string_view refusal{};  // or refused with this text
};

// Reads the input and compares either the whole record or the whole refusal, position included. A
// failed assertion leaves only this function, so the caller's loop goes on with the next case.
template <typename T>
void check(const Expectation<T>& c) {
  auto result = read<T>(c.input);
  if (c.record) {
    ASSERT_TRUE(result) << c.input << ": " << result.error().text();
    EXPECT_TRUE(*result == *c.record) << c.input << " read as " << write(*result);
  } else {
    ASSERT_FALSE(result) << c.input << " was accepted";
    EXPECT_EQ(result.error().text(), c.refusal) << c.input;
  }
}

// Starts from a default record and applies the change, so an expected value names just the fields
// that differ, and the comparison also proves the others kept their defaults.
StateResponse state(auto&& change) {
  StateResponse s;
  change(s);
  return s;
}

TEST(AccountSettingsReply, FollowsTheReadingRules) {
  const StateResponse defaults;
  // Columns count from 1 and mark how far reading got. In {"paused":true,"paused":false} the
  // second name ends at column 23, so a duplicate is refused before its value is read. A wrong
  // scalar is reported at its last character, a wrong container just before its opening bracket,
  // and a missing field just before the closing one. Extra elements and trailing commas are
  // reported at the offending character.
  const Expectation<StateResponse> cases[] = {
      {"{}", defaults},
      {" [] ", defaults},
      {"[true]", state([](auto& s) { s.paused = true; })},
      {R"([true, null, "brisk"])", state([](auto& s) {
         // The null fills the second place, resume_kit, which may be absent, so "brisk" lands in
         // the third. The same null for paused is refused, because a plain boolean has no empty
         // state.
         s.paused = true;
         s.pace_profile = "brisk";
       })},
      {R"({"paused":true,"paused":false})", {}, "duplicate field `paused` at line 1 column 23"},
      {R"({"paused":null})", {}, "invalid type: null, expected a boolean at line 1 column 14"},
      {R"({"Paused":true})", defaults},
      {R"({"held_count":-1})", {}, "invalid value: integer `-1`, expected u32 at line 1 column 16"},
      {R"({"held_count":4294967296})",
       {},
       "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {R"({"held_count":4294967295})", state([](auto& s) { s.held_count = 4294967295u; })},
      {R"({"poll_interval_seconds":30.0})",
       {},
       "invalid type: floating point `30.0`, expected u64 at line 1 column 29"},
      {R"({"poll_interval_seconds":"30"})",
       {},
       "invalid type: string \"30\", expected u64 at line 1 column 29"},
      {R"({"held_count":null})", {}, "invalid type: null, expected u32 at line 1 column 18"},
      {R"({"auto_mode":null})", {}, "invalid type: null, expected a boolean at line 1 column 17"},
      {R"({"extra":{"a":[1,{"b":null}],"c":"d"},"paused":true,"more":[[],{}]})",
       state([](auto& s) { s.paused = true; })},
      {R"({"ats_hold_windows":{"workday":{}}})", state([](auto& s) { s.ats_hold_windows["workday"] = {}; })},
      {R"({"ats_hold_windows":{"greenhouse":[600,true]}})", state([](auto& s) {
         // An array may stop early when the remaining fields have defaults: the third value was
         // not given and stays false.
         s.ats_hold_windows["greenhouse"] = {600, true, false};
       })},
      {R"({"ats_hold_windows":{"workday":{"window_seconds":5},"workday":{"window_seconds":9}}})",
       state([](auto& s) {
         // A repeated map key is accepted and the last value wins, here 9 over 5, whereas a
         // repeated field of a record is refused.
         s.ats_hold_windows["workday"] = {9, false, false};
       })},
      {R"({"ats_hold_windows":{"workday":{"stateless":null}}})",
       {},
       "invalid type: null, expected a boolean at line 1 column 48"},
      {R"({"ats_hold_windows":null})", {}, "invalid type: null, expected a map at line 1 column 24"},
      {R"({"ats_hold_windows":[]})", {}, "invalid type: sequence, expected a map at line 1 column 20"},
      {R"({"expired_holds":null})", {}, "invalid type: null, expected a sequence at line 1 column 21"},
      {R"({"quiet_hours":null})", defaults},
      {R"({"quiet_hours":{}})", state([](auto& s) { s.quiet_hours = QuietHours{}; })},
      {R"({"quiet_hours":{"start":"22:00","end":null,"timezone":"Europe/Paris"}})", state([](auto& s) {
         // The null end is read as no value. A null for quiet_hours as a whole leaves it unset,
         // while {} sets it to an object without values.
         s.quiet_hours = QuietHours{"22:00", std::nullopt, "Europe/Paris"};
       })},
      {R"({"quiet_hours":"22:00"})",
       {},
       "invalid type: string \"22:00\", expected struct QuietHours at line 1 column 22"},
      {R"({"resume_kit":null})", defaults},
      {R"({"resume_kit":[]})", state([](auto& s) { s.resume_kit.emplace(); })},
      {R"({"expired_holds":[{"hold_id":"h"}]})", {}, "missing field `pick_id` at line 1 column 32"},
      {R"({"expired_holds":[{}]})", {}, "missing field `hold_id` at line 1 column 19"},
      {R"({"expired_holds":[["h","p"]]})", state([](auto& s) {
         // The third value is left out and becomes 0. The first two are required, which is why
         // ["h"] is refused with length 1 further down.
         s.expired_holds.push_back({"h", "p", 0});
       })},
      {R"({"expired_holds":[["h","p",3],{"pick_id":"q","hold_id":"g","refill_count":-2}]})",
       state([](auto& s) {
         // The array form depends on order, hold_id before pick_id, while the object form goes by
         // name: the second entry gives pick_id first and still reads as "g", "q".
         s.expired_holds = {{"h", "p", 3}, {"g", "q", -2}};
       })},
      {R"({"expired_holds":[["h"]]})",
       {},
       "invalid length 1, expected struct ExpiredHold with 3 elements at line 1 column 22"},
      {R"({"expired_holds":[[]]})",
       {},
       "invalid length 0, expected struct ExpiredHold with 3 elements at line 1 column 19"},
      {R"({"expired_holds":[["h","p",1,2]]})", {}, "trailing characters at line 1 column 30"},
      {R"({"expired_holds":[["h","p",1,]]})", {}, "trailing comma at line 1 column 30"},
      {R"({"expired_holds":[["h","p",]]})", {}, "trailing comma at line 1 column 28"},
      {R"({"expired_holds":[7]})",
       {},
       "invalid type: integer `7`, expected struct ExpiredHold at line 1 column 19"},
      {R"([false,null,null,false,0,null,{},[],20,"extra"])", {}, "trailing characters at line 1 column 40"},
      {R"({"paused":true} x)", {}, "trailing characters at line 1 column 17"},
      {R"({"paused":true}   )", state([](auto& s) { s.paused = true; })},
      {"null", {}, "invalid type: null, expected struct StateResponse at line 1 column 4"},
      {"{\n  \"paused\": true,\n  \"paused\": true\n}", {}, "duplicate field `paused` at line 3 column 10"},
  };
  for (const auto& c : cases) check(c);
}

TEST(AccountSettingsReply, ArrayFormTakesValuesInDeclaredOrder) {
  // Gives each of the nine fields a value in declared order, with nested records in array form
  // too, so a field moved in the declaration shows up as a refusal or a wrong value below.
  auto s = read<StateResponse>(
      R"([true,[["r","cv.pdf",2,"ab"]],"slow",true,3,["22:00"],{"w":[1]},[["h","p"]],5])");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->paused);
  // The kit is optional, so it has to be known to be present before its first element is used.
  ASSERT_TRUE(s->resume_kit);
  Rendition rendition;
  rendition.id = "r";
  rendition.name = "cv.pdf";
  rendition.version = 2;
  rendition.sha256 = "ab";
  // Compares the whole rendition, so fields the array did not give must still have their defaults.
  EXPECT_EQ((*s->resume_kit)[0], rendition);
  EXPECT_EQ(s->pace_profile, "slow");
  EXPECT_TRUE(s->auto_mode);
  EXPECT_EQ(s->held_count, 3u);
  EXPECT_EQ(s->quiet_hours, (QuietHours{"22:00", std::nullopt, std::nullopt}));
  // at() throws if the key is absent and so fails the test, where the index operator of a map
  // would quietly add a default entry.
  EXPECT_EQ(s->ats_hold_windows.at("w").window_seconds, 1);
  EXPECT_EQ(s->expired_holds.at(0).pick_id, "p");
  EXPECT_EQ(s->poll_interval_seconds, 5u);
}

// ---- needs-you rows ----

using NeedsYouList = std::vector<NeedsYouRow>;

// The refusal columns below depend on this text's length. It has 59 characters; with "[{" before
// it and a comma after, extra fields begin at column 63. The null in "questions":null therefore
// ends at column 78. A longer base would shift every such position.
constexpr std::string_view kBase = R"("pick_id":"p","company":"C","title":"T","url":"u","ats":"a")";

std::string row(std::string_view extra = "") {
  // The comma is added only when something follows, since a trailing comma would break the plain
  // row.
  return "[{" + std::string(kBase) + (extra.empty() ? "" : ",") + std::string(extra) + "}]";
}

// Builds the record that row() describes as text, wrapped in a list of one. The values have to
// stay in step with kBase, or accepted rows would no longer match.
NeedsYouList base_with(auto&& change) {
  NeedsYouRow r;
  r.pick_id = "p";
  r.company = "C";
  r.title = "T";
  r.url = "u";
  r.ats = "a";
  change(r);
  return {r};
}

TEST(NeedsYouReply, FollowsTheReadingRules) {
  const NeedsYouList base = base_with([](auto&) {});
  // Expects the base row with one question, id "q" and text "Why?". The change is applied before
  // the question is copied into the row, so a case can adjust single fields.
  const auto q = [](auto&& change) {
    return base_with([&](NeedsYouRow& r) {
      NeedsYouQuestion question;
      question.id = "q";
      question.question_text = "Why?";
      change(question);
      r.questions.push_back(question);
    });
  };
  // The array owns the texts for as long as the cases view them; a row() result written straight
  // into the table would be gone before the loop ran. Cases refer to rows by index, so a row
  // inserted in the middle shifts the numbers after it.
  const std::string rows[] = {
      row(),
      R"([{"pick_id":"p","company":"C","title":"T","url":"u"}])",
      R"([{"pick_id":"p","title":"T","url":"u"}])",
      R"([["p","C","T","u","a"]])",
      R"([["p","C","T","u"]])",
      row(R"("questions":null)"),
      row(R"("options":null)"),
      row(R"("options":[{"value":"y","label":"Yes","hint":1},["n","No"]])"),
      row(R"("options":[{"value":"y"}])"),
      row(R"("open_question_count":-1)"),
      row(R"("open_question_count":null)"),
      row(R"("handed_off":false)"),
      row(R"("questions":[{"id":"q","question_text":"Why?"}])"),
      row(R"("questions":[{"id":"q"}])"),
      row(R"("questions":[{"question_text":"Why?"}])"),
      row(R"("questions":[["q",null]])"),
      row(R"("questions":[["q",null,"Why?"]])"),
      row(R"("questions":[{"id":"q","question_text":"Why?","position":null}])"),
      row(R"("questions":[{"id":"q","question_text":"Why?","position":2147483648}])"),
      row(R"("questions":[{"id":"q","question_text":"Why?","required":null}])"),
      row(R"("questions":[{"id":"q","question_text":"Why?","required":false,"position":-4}])"),
  };
  // Null is judged field by field: options, open_question_count and a question's required flag
  // take it as if absent, while questions and position refuse it. Position is a signed 32-bit
  // number, so 2147483648 is one above its limit. The array ["q",null] fails on length, not on the
  // null: with the required text in third place the same start is accepted.
  const Expectation<NeedsYouList> cases[] = {
      {"[]", NeedsYouList{}},
      {"{}", {}, "invalid type: map, expected a sequence at line 1 column 0"},
      {"null", {}, "invalid type: null, expected a sequence at line 1 column 4"},
      {rows[0], base},
      {rows[1], {}, "missing field `ats` at line 1 column 51"},
      {rows[2], {}, "missing field `company` at line 1 column 37"},
      {rows[3], base},
      {rows[4], {}, "invalid length 4, expected struct NeedsYouRow with 18 elements at line 1 column 17"},
      {rows[5], {}, "invalid type: null, expected a sequence at line 1 column 78"},
      {rows[6], base},
      {rows[7], base_with([](auto& r) {
         // One option comes as an object and one as an array, and both read alike. The unknown
         // "hint" is skipped.
         r.options = {{"y", "Yes"}, {"n", "No"}};
       })},
      {rows[8], {}, "missing field `label` at line 1 column 85"},
      {rows[9], {}, "invalid value: integer `-1`, expected u32 at line 1 column 86"},
      {rows[10], base},
      {rows[11], base_with([](auto& r) { r.handed_off = false; })},
      {rows[12], q([](auto&) {})},
      {rows[13], {}, "missing field `question_text` at line 1 column 84"},
      {rows[14], {}, "missing field `id` at line 1 column 98"},
      {rows[15],
       {},
       "invalid length 2, expected struct NeedsYouQuestion with 9 elements at line 1 column 84"},
      {rows[16], q([](auto&) {})},
      {rows[17], {}, "invalid type: null, expected i32 at line 1 column 123"},
      {rows[18], {}, "invalid value: integer `2147483648`, expected i32 at line 1 column 129"},
      {rows[19], q([](auto&) {})},
      {rows[20], q([](auto& question) {
         // Negative positions are valid, unlike a negative open_question_count, which is refused
         // as unsigned.
         question.required = false;
         question.position = -4;
       })},
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace ombrel::json
