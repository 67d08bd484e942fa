#include "sidecar/outcome.hpp"

#include <gtest/gtest.h>

namespace ombrel::sidecar {
namespace {

std::expected<RunOutcome, json::Error> read(const std::string& text) { return read_run_outcome_text(text); }

// An outcome with `extra` spliced in beside the two required keys.
std::string with(const std::string& extra) {
  return R"({"engine":{"outcome":"held"},"resume":{})" + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(RunOutcome, TheTwoRequiredKeysAloneGiveEveryDefault) {
  const auto outcome = read(with(""));
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->engine, nlohmann::json({{"outcome", "held"}}));
  EXPECT_TRUE(outcome->fields.empty());
  EXPECT_TRUE(outcome->edits.empty());
  EXPECT_FALSE(outcome->snapshot_path || outcome->snapshot_sha256 || outcome->park || outcome->hold_id);
  EXPECT_EQ(outcome->seconds_left, 0);
  EXPECT_EQ(outcome->duration_ms, 0u);
  EXPECT_FALSE(outcome->code_wall_open || outcome->code_retry);
  EXPECT_FALSE(outcome->handoff_window || outcome->portal_status || outcome->withdraw_url);
  EXPECT_EQ(outcome->resume, ResumeInfo{});
}

TEST(RunOutcome, AcceptsAndRefusesByTheRecordRules) {
  struct Case {
    std::string text;
    bool reads;
  };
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
  EXPECT_FALSE(outcome->fields[0].display_value);
  EXPECT_TRUE(outcome->fields[0].credit_used);
  EXPECT_EQ(outcome->fields[0].confidence, 0.5);
  EXPECT_EQ(outcome->fields[0].ordinal, 2);
  ASSERT_TRUE(outcome->park);
  EXPECT_EQ(outcome->park->options, (std::vector<ParkOption>{{"a", "A"}}));
  EXPECT_EQ(outcome->park->tier, 3);
  EXPECT_FALSE(outcome->park->draft);
  ASSERT_EQ(outcome->park->extra_questions.size(), 1u);
  EXPECT_EQ(outcome->park->extra_questions[0].max_length, 200u);
  ASSERT_EQ(outcome->edits.size(), 1u);
  EXPECT_EQ(outcome->edits[0].detail, "");
  EXPECT_TRUE(outcome->edits[0].after.is_null());
  EXPECT_FALSE(outcome->handoff_window);
  EXPECT_EQ(outcome->portal_status,
            (SidecarPortalStatus{"acme.wd1.myworkdayjobs.com", SidecarPortalOutcome::WrongPassword}));
  EXPECT_EQ(outcome->hold_id, "h-1");
}

TEST(RunOutcome, AFailureNamesTheKeyOrTheExpectedKind) {
  const auto missing = read(R"({"engine":{}})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("resume"), std::string::npos) << missing.error().message;
  const auto wrong = read(with(R"("portal_status":{"host":"h","outcome":"LOCKED"})"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("LOCKED"), std::string::npos) << wrong.error().message;
}

TEST(RunOutcome, ReadsFromAnEventValue) {
  const auto outcome =
      read_run_outcome(nlohmann::json{{"engine", nullptr}, {"resume", {{"attached", true}}}});
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->resume.attached);
  EXPECT_FALSE(read_run_outcome(nlohmann::json{{"engine", nullptr}, {"duration_ms", 1.5}, {"resume", {}}}));
}

}  // namespace
}  // namespace ombrel::sidecar
