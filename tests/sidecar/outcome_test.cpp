/*
 * Checks how a run's outcome and its nested park are read from JSON and how a park is written
 * back. Whole outcomes go through read, mostly with text built by the helper with, while the park
 * tests use json::read and json::write on ParkInfo directly. The cases fix which keys may be
 * absent or null, the number ranges, the exact refusal texts and the order of written keys. They
 * share no state and can run in any order.
 */
#include "sidecar/outcome.hpp"

#include <gtest/gtest.h>

namespace ombrel::sidecar {
namespace {

using records::ParkInfo;
using records::ParkQuestion;

// For whole outcomes only. The park tests read a park by itself, so that the columns in their
// errors count from the park's own first character.
std::expected<RunOutcome, json::Error> read(const std::string& text) { return read_run_outcome_text(text); }

// An outcome with `extra` spliced in beside the two required keys.
std::string with(const std::string& extra) {
  // With "seconds_left":12 as extra this gives
  // {"engine":{"outcome":"held"},"resume":{},"seconds_left":12}. An empty extra adds no comma,
  // since a trailing one would make the text invalid JSON.
  return R"({"engine":{"outcome":"held"},"resume":{})" + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(RunOutcome, TheTwoRequiredKeysAloneGiveEveryDefault) {
  const auto outcome = read(with(""));
  ASSERT_TRUE(outcome) << outcome.error().text();
  // The engine part is kept as plain JSON and not read into a record.
  EXPECT_EQ(outcome->engine, nlohmann::json({{"outcome", "held"}}));
  EXPECT_TRUE(outcome->fields.empty());
  EXPECT_TRUE(outcome->edits.empty());
  EXPECT_FALSE(outcome->snapshot_path || outcome->snapshot_sha256 || outcome->park || outcome->hold_id);
  EXPECT_EQ(outcome->seconds_left, 0);
  EXPECT_EQ(outcome->duration_ms, 0u);
  EXPECT_FALSE(outcome->code_wall_open || outcome->code_retry);
  EXPECT_FALSE(outcome->handoff_window || outcome->portal_status || outcome->withdraw_url);
  // The empty resume object reads as a default ResumeInfo, so none of its own keys is required.
  EXPECT_EQ(outcome->resume, ResumeInfo{});
}

// Null and absent are different things here. engine may be null but must be there; park and
// portal_status may be either; resume, seconds_left, fields, edits and code_wall_open refuse null.
TEST(RunOutcome, AcceptsAndRefusesByTheRecordRules) {
  struct Case {
    std::string text;
    bool reads;
  };
  // The number cases sit on the edges of their types: duration_ms takes the largest unsigned
  // 64-bit value but no fraction or negative, tier ends at 255, and ordinal may be negative but
  // not absent. Unknown keys are ignored however deep they nest, whereas a known key given twice
  // is refused. Portal outcomes must match a known word in its exact case.
  const Case cases[] = {
      {R"({"engine":null,"resume":{}})", true},
      {R"({"engine":{}})", false},
      {R"({"engine":{},"resume":null})", false},
      {R"({"resume":{}})", false},
      {with(R"("seconds_left":12)"), true},
      {with(R"("seconds_left":12.5)"), true},
      {with(R"("seconds_left":null)"), false},
      {with(R"("duration_ms":12.5)"), false},
      {with(R"("duration_ms":-1)"), false},
      {with(R"("duration_ms":18446744073709551615)"), true},
      {with(R"("park":null)"), true},
      {with(R"("park":{})"), false},
      {with(R"("park":{"park_reason":"question","options":null,"max_length":null})"), true},
      {with(R"("park":{"park_reason":"q","tier":255})"), true},
      {with(R"("park":{"park_reason":"q","tier":256})"), false},
      {with(R"("park":{"park_reason":"q","extra_questions":null})"), false},
      {with(R"("park":{"park_reason":"q","extra_questions":[{"field_label":"x"}]})"), false},
      {with(R"("fields":[{"field_group":"g","label":"l","source":"s"}])"), false},
      {with(R"("fields":[{"field_group":"g","label":"l","source":"s","ordinal":-3}])"), true},
      {with(R"("fields":null)"), false},
      {with(R"("edits":null)"), false},
      {with(R"("portal_status":{"host":"h","outcome":"unknown"})"), true},
      {with(R"("portal_status":{"host":"h","outcome":"Signed_In"})"), false},
      {with(R"("portal_status":{"host":"h","outcome":"other"})"), false},
      {with(R"("portal_status":null)"), true},
      {with(R"("hold_id":"h","hold_id":"h")"), false},
      {with(R"("unknown":{"deep":{"deeper":[1,{"x":null}]}})"), true},
      {with(R"("code_wall_open":null)"), false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text).has_value(), c.reads) << c.text;
}

// Every nested record appears here with some of its keys left out or null, so the test covers both
// what is read and what the gaps turn into.
TEST(RunOutcome, ReadsNestedRecordsWhole) {
  const auto outcome = read(with(
      R"("fields":[{"field_group":"contact","label":"Email","display_value":null,"source":"identity",)"
      R"("credit_used":true,"confidence":0.5,"ordinal":2}],)"
      R"("park":{"park_reason":"question","question_text":"Why?","options":[{"value":"a","label":"A"}],)"
      R"("tier":3,"draft":null,"extra_questions":[{"question_text":"And?","max_length":200}]},)"
      R"("edits":[{"label":"Email","ok":false}],"handoff_window":null,)"
      R"("portal_status":{"host":"acme.wd1.myworkdayjobs.com","outcome":"wrong_password"},"hold_id":"h-1")"));
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_EQ(outcome->fields.size(), 1u);
  EXPECT_EQ(outcome->fields[0].label, "Email");
  // A null display_value reads as no value, the same as an absent one would.
  EXPECT_FALSE(outcome->fields[0].display_value);
  EXPECT_TRUE(outcome->fields[0].credit_used);
  EXPECT_EQ(outcome->fields[0].confidence, 0.5);
  EXPECT_EQ(outcome->fields[0].ordinal, 2);
  ASSERT_TRUE(outcome->park);
  // In the JSON the question's keys sit flat beside park_reason; the reader gathers them into
  // park->question.
  EXPECT_EQ(outcome->park->question.options, (std::vector<ParkOption>{{"a", "A"}}));
  EXPECT_EQ(outcome->park->tier, 3);
  EXPECT_FALSE(outcome->park->draft);
  ASSERT_EQ(outcome->park->extra_questions.size(), 1u);
  EXPECT_EQ(outcome->park->extra_questions[0].max_length, 200u);
  ASSERT_EQ(outcome->edits.size(), 1u);
  // The edit gave only label and ok, so detail falls back to an empty string and after to JSON
  // null.
  EXPECT_EQ(outcome->edits[0].detail, "");
  EXPECT_TRUE(outcome->edits[0].after.is_null());
  EXPECT_FALSE(outcome->handoff_window);
  // Compares an optional with a plain value, which holds only if the optional is set.
  EXPECT_EQ(outcome->portal_status,
            (SidecarPortalStatus{"acme.wd1.myworkdayjobs.com", SidecarPortalOutcome::WrongPassword}));
  EXPECT_EQ(outcome->hold_id, "h-1");
}

// A park's refusals, word for word and where they stop.
TEST(ParkInfo, RefusalsNameWhatFailedAndWhere) {
  // Both strings are exact: a changed word or column in the reader's errors breaks a case.
  struct Case {
    std::string park;
    std::string error;
  };
  // Columns count from 1 and give the last character read when the refusal was raised. In the
  // duplicate kind case that is 36, the closing quote of the second key, so its value is never
  // looked at. A bad value is reported at its own end, as with 256 at columns 27 to 29. A missing
  // field is reported just before the closing brace, which is why {} gives column 1.
  const Case cases[] = {
      {R"({})", "missing field `park_reason` at line 1 column 1"},
      {R"("x")", R"(invalid type: string "x", expected struct ParkInfo at line 1 column 3)"},
      {R"([])", "invalid length 0, expected struct ParkInfo with 14 elements at line 1 column 1"},
      {R"({"park_reason":"q","kind":"a","kind":"b"})", "duplicate field `kind` at line 1 column 36"},
      {R"({"park_reason":"q","question_text":5})",
       "invalid type: integer `5`, expected a string at line 1 column 36"},
      {R"({"park_reason":null})", "invalid type: null, expected a string at line 1 column 19"},
      {R"({"park_reason":"q","tier":256})", "invalid value: integer `256`, expected u8 at line 1 column 29"},
      {R"({"park_reason":"q","max_length":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 34"},
      {R"({"park_reason":"q","essay":"yes"})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 32)"},
      {R"({"park_reason":"q","options":[{"value":"a"}]})", "missing field `label` at line 1 column 42"},
      {R"({"park_reason":"q","options":[1]})",
       "invalid type: integer `1`, expected struct ParkOption at line 1 column 31"},
      {R"({"park_reason":"q","extra_questions":null})",
       "invalid type: null, expected a sequence at line 1 column 41"},
      {R"({"park_reason":"q","extra_questions":[{"kind":"x"}]})",
       "missing field `question_text` at line 1 column 49"},
      {R"({"park_reason":"q","extra_questions":[{"question_text":null}]})",
       "invalid type: null, expected a string at line 1 column 59"},
      {R"({"park_reason":"q","extra_questions":[true]})",
       "invalid type: boolean `true`, expected struct ParkQuestion at line 1 column 42"},
      {R"({"park_reason":"q","extra_questions":[[]]})",
       "invalid length 0, expected struct ParkQuestion with 9 elements at line 1 column 39"},
      {R"({"park_reason":"q","extra_questions":[{"question_text":"a","essay":true,"essay":true}]})",
       "duplicate field `essay` at line 1 column 79"},
  };
  for (const auto& c : cases) {
    // A park may lack question_text or have it null, but each entry of extra_questions must have
    // it as a string.
    const auto read = json::read<ParkInfo>(c.park);
    ASSERT_FALSE(read) << c.park;
    EXPECT_EQ(read.error().text(), c.error) << c.park;
  }
}

// The array form: the read fields in declared order, trailing ones left out.
TEST(ParkInfo, ReadsTheArrayForm) {
  // The outer array fills all 14 positions, with null holding the place of an unset field. The
  // inner question stops after 4 of its 9, and the option is an array too: value, then label.
  const auto park = json::read<ParkInfo>(
      R"(["needs_answer",null,"Why?","why","Why",null,[["a","A"]],null,true,false,9,1,{"d":1},)"
      R"([["And?",null,null,"text"]]])");
  ASSERT_TRUE(park) << park.error().text();
  // Starts from the defaults and sets only what the array gave, so blocked_reason, kind and
  // options_truncated must come out unset from their nulls.
  ParkInfo expected;
  expected.park_reason = "needs_answer";
  expected.question.question_text = "Why?";
  expected.question.question_key = "why";
  expected.question.field_label = "Why";
  expected.question.options = std::vector<ParkOption>{{"a", "A"}};
  expected.question.required = true;
  expected.question.essay = false;
  expected.question.max_length = 9;
  expected.tier = 1;
  expected.draft = nlohmann::json{{"d", 1}};
  ParkQuestion extra;
  extra.question_text = "And?";
  extra.kind = "text";
  expected.extra_questions = {extra};
  EXPECT_EQ(*park, expected);
}

// The kept receipts carry a run's outcome, park included, in this written form.
TEST(ParkInfo, WritesEveryKeyInDeclaredOrder) {
  // Unset fields are written as null and not left out, and the list without entries as [].
  ParkInfo bare;
  bare.park_reason = "engine_error";
  EXPECT_EQ(json::write(bare),
            R"({"park_reason":"engine_error","blocked_reason":null,"question_text":null,"question_key":null,)"
            R"("field_label":null,"kind":null,"options":null,"options_truncated":null,"required":null,)"
            R"("essay":null,"max_length":null,"tier":null,"draft":null,"extra_questions":[]})");

  // An empty question_text, an empty options list, a false required and a max_length of 0 are all
  // set values. They must come back as written and not turn into null.
  const auto full = json::read<ParkInfo>(
      R"({"park_reason":"needs_answer","blocked_reason":"b","question_text":"","question_key":"k",)"
      R"("field_label":"L","kind":"select","options":[],"options_truncated":true,"required":false,)"
      R"("essay":true,"max_length":0,"tier":255,"draft":[1],)"
      R"("extra_questions":[{"question_text":"Q","options":[{"value":"v","label":"V"}]}]})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(json::write(*full),
            R"({"park_reason":"needs_answer","blocked_reason":"b","question_text":"","question_key":"k",)"
            R"("field_label":"L","kind":"select","options":[],"options_truncated":true,"required":false,)"
            R"("essay":true,"max_length":0,"tier":255,"draft":[1],)"
            R"("extra_questions":[{"question_text":"Q","question_key":null,"field_label":null,"kind":null,)"
            R"("options":[{"value":"v","label":"V"}],"options_truncated":null,"required":null,"essay":null,)"
            R"("max_length":null}]})");
  // Reading the written form must give an equal park, so a field added to only one direction shows
  // up here.
  EXPECT_EQ(json::read<ParkInfo>(json::write(*full)), *full);
}

// Looks only for the key or the refused word inside the message, so the rest of the wording may
// change. "LOCKED" is refused and has to appear as it was given.
TEST(RunOutcome, AFailureNamesTheKeyOrTheExpectedKind) {
  const auto missing = read(R"({"engine":{}})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("resume"), std::string::npos) << missing.error().message;
  const auto wrong = read(with(R"("portal_status":{"host":"h","outcome":"LOCKED"})"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("LOCKED"), std::string::npos) << wrong.error().message;
}

// This overload takes JSON that is already parsed, such as an event's result, and again accepts a
// null engine.
TEST(RunOutcome, ReadsFromAnEventValue) {
  const auto outcome =
      read_run_outcome(nlohmann::json{{"engine", nullptr}, {"resume", {{"attached", true}}}});
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->resume.attached);
  EXPECT_FALSE(read_run_outcome(nlohmann::json{{"engine", nullptr}, {"duration_ms", 1.5}, {"resume", {}}}));
}

}  // namespace
}  // namespace ombrel::sidecar
