// The calls the held picks' second half makes: worker-hold/decision, worker-hold/code-wall and
// worker-hold/edits-applied.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/backend_paths.hpp"
#include "api/code_wall.hpp"
#include "api/edits_applied.hpp"
#include "api/hold_decisions.hpp"
#include "core/json/json.hpp"
#include "support/api_fixture.hpp"

namespace ombrel::api {
namespace {

const std::string kDecisionPath = edge_path(kHoldDecisionFunction);
const std::string kCodeWallPath = edge_path(kHoldCodeWallFunction);
const std::string kEditsAppliedPath = edge_path(kHoldEditsAppliedFunction);

// Mixes both record forms: the first edit is an object with a null element_id, the second an array
// whose values stand in field order. The keys extra and x are unknown to the reader and must be
// ignored. The text serves twice, read on its own and placed inside a backend answer.
constexpr std::string_view kFullDecision = R"({"hold_id":"h1","pick_id":"p1","status":"approved",
  "expires_at":"2025-03-01T10:00:00Z","refill_count":1,"decided":true,"extra":[1,2],
  "wall_code":{"type":"wall_code","code":"123456","x":0},
  "edits":{"type":"edits","edits":[{"edit_id":"e1","field_id":"f1","element_id":null,"ordinal":3,
                                    "label":"City","value":"Paris"},
                                   ["e2","f2","el-2",4,"Phone","555"]]}})";

TEST(HoldDecisionRecords, ReadAFullDecisionAndItsArrayForms) {
  auto decision = json::read<Decision>(kFullDecision);
  ASSERT_TRUE(decision) << decision.error().text();
  EXPECT_EQ(decision->status, "approved");
  EXPECT_EQ(decision->refill_count, 1);
  ASSERT_TRUE(decision->wall_code);
  EXPECT_EQ(decision->wall_code->code, "123456");
  ASSERT_TRUE(decision->carries_edits());
  // The null element_id reads as no value, whereas the array form of the next edit supplies one.
  EXPECT_EQ(decision->edits->edits[0], (EditRelay{"e1", "f1", std::nullopt, 3, "City", "Paris"}));
  EXPECT_EQ(decision->edits->edits[1], (EditRelay{"e2", "f2", "el-2", 4, "Phone", "555"}));

  // The positions are hold_id, pick_id, status, expires_at, refill_count, decided, wall_code and
  // edits, so 7 is the refill count and the two nulls are the absent relays. Reordering the
  // record's fields would change what this form means.
  auto short_form = json::read<Decision>(R"(["h2","p2","pending","x",7,false,null,null])");
  ASSERT_TRUE(short_form) << short_form.error().text();
  EXPECT_EQ(short_form->refill_count, 7);
  EXPECT_FALSE(short_form->wall_code || short_form->edits);

  // Absent count reads as 0; null relays as none.
  auto bare = json::read<Decision>(
      R"({"hold_id":"h","pick_id":"p","status":"skipped","expires_at":"","decided":false,"edits":null})");
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->refill_count, 0);
  EXPECT_FALSE(bare->carries_edits());
}

// Each bad decision follows a good one in the same list, and the answer as a whole must still
// fail: a caller never gets the readable part alone.
TEST(HoldDecisionRecords, OneBadDecisionSpoilsTheWholeAnswer) {
  const std::string good = R"({"hold_id":"h","pick_id":"p","status":"s","expires_at":"e","decided":true})";
  struct Case {
    std::string decision;
    std::string refusal;
  };
  // The first two faults lie in the decision itself, the last two inside its relays, which shows
  // that a nested record is held to the same rules as the outer one.
  const Case cases[] = {
      {R"({"hold_id":"h","pick_id":"p","status":"s","expires_at":"e"})", "missing field `decided`"},
      {R"({"hold_id":"h","hold_id":"h","pick_id":"p","status":"s","expires_at":"e","decided":true})",
       "duplicate field `hold_id`"},
      {R"({"hold_id":"h","pick_id":"p","status":"s","expires_at":"e","decided":true,"wall_code":{"type":"wall_code"}})",
       "missing field `code`"},
      {R"({"hold_id":"h","pick_id":"p","status":"s","expires_at":"e","decided":true,
           "edits":{"type":"edits","edits":[{"edit_id":"e","field_id":"f","ordinal":1,"label":"l"}]}})",
       "missing field `value`"},
  };
  for (const auto& c : cases) {
    auto answer =
        json::read<DecisionResponse>(R"({"server_now":"n","decisions":[)" + good + "," + c.decision + "]}");
    ASSERT_FALSE(answer) << c.decision;
    // Looks for the refusal inside the message, so the reader is free to put other words around
    // it.
    EXPECT_NE(answer.error().message.find(c.refusal), std::string::npos) << answer.error().text();
  }
  // The list is required: an answer without decisions is refused, not read as an empty list.
  EXPECT_FALSE(json::read<DecisionResponse>(R"({"server_now":"n"})"));
}

class HoldRelayCalls : public testing::ApiFixture {};

// The call makes a single attempt, whether it succeeds or fails, and a missing device token stops
// it before anything is sent.
TEST_F(HoldRelayCalls, DecisionsAreAskedOnceWithTheHoldIdsAndTheWait) {
  backend_.reply(kDecisionPath, {.body = R"({"server_now":"2025-03-01T10:00:00Z","decisions":[)" +
                                         std::string(kFullDecision) + "]}"});
  auto answer = hold_decisions(client(), {"h1", "h2"}, kDecisionLongPollSeconds);
  ASSERT_TRUE(answer) << answer.error().debug();
  ASSERT_EQ(answer->decisions.size(), 1u);
  // The ids keep the order they were given in, and the wait goes out as the plain number 25.
  EXPECT_EQ(backend_.requests_to(kDecisionPath).at(0).body,
            R"({"hold_ids":["h1","h2"],"max_wait_seconds":25})");

  // No retry, whatever the failure.
  backend_.clear_log();
  backend_.reply(kDecisionPath, {.status = 503, .body = ""});
  EXPECT_EQ(hold_decisions(fresh_client(), {"h1"}, 0).error().kind(), ApiError::Kind::Coded);
  EXPECT_EQ(backend_.count(kDecisionPath), 1u);
  // No pause was asked for either, so the single attempt was not followed by a planned retry.
  EXPECT_TRUE(waits().empty());
  // With no token the error comes from the client itself: the count below is still 1, left over
  // from the call before.
  EXPECT_EQ(hold_decisions(client(std::nullopt), {"h1"}, 0).error().code_text(), "E_DEVICE_TOKEN_INVALID");
  EXPECT_EQ(backend_.count(kDecisionPath), 1u);
}

// Server errors are retried under the key the caller gave, so the backend can recognise the
// attempts as one report. A refusal with status 400 ends the call at once.
TEST_F(HoldRelayCalls, ACodeWallReportRetriesServerErrorsWithOneKeyAndNotRefusals) {
  // Five failures and then a success: the call must last through all of them, which makes six
  // attempts for key-1.
  std::vector<fakes::FakeReply> replies(5, {.status = 503, .body = ""});
  replies.push_back({.body = R"({"hold_id":"h1","status":"code_wall","code_expires_at":"2025-03-01T10:10:00Z",
                                 "server_now":"2025-03-01T10:00:00Z"})"});
  backend_.script(kCodeWallPath, replies);
  auto wall = report_code_wall(client(), "h1", "key-1");
  ASSERT_TRUE(wall) << wall.error().debug();
  EXPECT_EQ(wall->code_expires_at, "2025-03-01T10:10:00Z");
  EXPECT_EQ(backend_.attempts_for_key("key-1"), 6u);
  EXPECT_EQ(backend_.requests_to(kCodeWallPath).back().body,
            R"({"hold_id":"h1","idempotency_key":"key-1","wall":"email_code_wall"})");

  backend_.clear_log();
  // The error code in the body is passed on to the caller as it stands.
  backend_.reply(kCodeWallPath, {.status = 400, .body = R"({"error":{"code":"E_HOLD_NOT_OPEN"}})"});
  EXPECT_EQ(report_code_wall(client(), "h1", "key-2").error().code_text(), "E_HOLD_NOT_OPEN");
  EXPECT_EQ(backend_.count(kCodeWallPath), 1u);

  // This answer lacks code_expires_at. A success status is not enough; without that key the reply
  // counts as malformed.
  backend_.reply(kCodeWallPath, {.body = R"({"hold_id":"h1","status":"code_wall","server_now":"x"})"});
  EXPECT_EQ(report_code_wall(client(), "h1", "key-3").error(), ApiError::malformed());
}

// The body is compared as text, so the order of its keys matters as well as their values.
TEST_F(HoldRelayCalls, EditsAppliedSendsItsKeysInTheirOrderAndNeedsEveryAnswerKey) {
  backend_.reply(kEditsAppliedPath, {.body = R"({"ok":true,"applied_count":2,"server_now":"n"})"});
  // The second edit reads back as an empty string, which must be sent as "" and not dropped or
  // turned into null.
  auto told = post_edits_applied(client(), "h1", {{"e1", "Paris"}, {"e2", ""}}, "key-1");
  ASSERT_TRUE(told) << told.error().debug();
  EXPECT_EQ(backend_.requests_to(kEditsAppliedPath).at(0).body,
            R"({"hold_id":"h1","applied":[{"edit_id":"e1","readback_value":"Paris"},)"
            R"({"edit_id":"e2","readback_value":""}],"idempotency_key":"key-1"})");

  // Lacks applied_count, so the reply is malformed even though it says ok. The call itself is made
  // with an empty list of edits.
  backend_.reply(kEditsAppliedPath, {.body = R"({"ok":true,"server_now":"n"})"});
  EXPECT_EQ(post_edits_applied(client(), "h1", {}, "key-2").error(), ApiError::malformed());
}

}  // namespace
}  // namespace ombrel::api
