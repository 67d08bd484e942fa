/*
 * Tests the request that requeues picks parked over a missing resume, together with the two
 * helpers used around it. requeue_candidates picks ids out of needs-you rows, leaving out those in
 * a set of ids already requeued. Once the reply is in, record_requeued adds to that set the
 * collected ids the reply names, so a later pass skips them. The request runs against a fake
 * backend, the helpers on plain values.
 */
#include "api/requeue.hpp"

#include <gtest/gtest.h>

#include "support/api_fixture.hpp"

namespace ombrel::api {
namespace {

constexpr std::string_view kPath = "/functions/v1/worker-register/picks/requeue-resume-parks";
constexpr std::string_view kId1 = "0b0a1c2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
constexpr std::string_view kId2 = "1b0a1c2e-3f40-4a5b-8c6d-7e8f90a1b2c3";

class RequeueTest : public testing::ApiFixture {};

TEST_F(RequeueTest, SendsAnEmptyBodyAndReadsTheRequeuedIdsInLowerCase) {
  // The id comes back in capitals and must be read in lower case. The unknown member "x" is
  // ignored.
  backend_.reply(std::string(kPath),
                 {.body = R"({"requeued":["0B0A1C2E-3F40-4A5B-8C6D-7E8F90A1B2C3"],"x":1})"});
  auto reply = requeue_resume_parks(client());
  ASSERT_TRUE(reply.has_value()) << reply.error().debug();
  ASSERT_EQ(reply->requeued.size(), 1u);
  EXPECT_EQ(reply->requeued[0].text, kId1);
  EXPECT_EQ(backend_.requests_to(kPath).at(0).body, "{}");
}

TEST_F(RequeueTest, RefusesRepliesWithoutTheListOrWithANonUuid) {
  for (std::string body :
       {R"({})", R"({"requeued":null})", R"({"requeued":["not-a-uuid"]})", R"({"requeued":[7]})"}) {
    // Cleared for each body, so the single warning counted below belongs to this reply.
    capture_.sink().clear();
    backend_.reply(std::string(kPath), {.body = body});
    EXPECT_EQ(requeue_resume_parks(client()).error(), ApiError::malformed()) << body;
    EXPECT_EQ(lines(log::Level::Warn).size(), 1u) << body;
  }
}

TEST_F(RequeueTest, RetriesServerErrorsAndNeedsTheDeviceToken) {
  backend_.reply(std::string(kPath), {.status = 503, .body = ""});
  auto reply = requeue_resume_parks(fresh_client());
  EXPECT_EQ(reply.error().code_text(), "E_INTERNAL");
  // A 503 is tried again, six requests in all, before the error is returned. The count stays at
  // six after the next call, because a client without a device token is refused before anything is
  // sent.
  EXPECT_EQ(backend_.count(kPath), 6u);
  EXPECT_EQ(requeue_resume_parks(client(std::nullopt)).error().code_text(), "E_DEVICE_TOKEN_INVALID");
  EXPECT_EQ(backend_.count(kPath), 6u);
}

NeedsYouRow parked(std::string pick_id, std::optional<std::string> reason) {
  NeedsYouRow row;
  row.pick_id = std::move(pick_id);
  row.park_reason = std::move(reason);
  return row;
}

// The reason is compared as exact text, so "Resume_Missing" and an absent reason are passed over.
// Ids keep the order and the letter case of the rows.
TEST(RequeueSweep, CollectsOnlyResumeMissingParksNotRequeuedBefore) {
  const std::vector<NeedsYouRow> rows = {
      parked(std::string(kId1), "resume_missing"), parked("p-null", std::nullopt),
      parked("p-case", "Resume_Missing"),          parked("p-wall", "portal_wall"),
      parked(std::string(kId2), "resume_missing"), parked("P-UPPER", "resume_missing"),
  };
  EXPECT_EQ(requeue_candidates(rows, {}),
            (std::vector<std::string>{std::string(kId1), std::string(kId2), "P-UPPER"}));
  EXPECT_EQ(requeue_candidates(rows, {std::string(kId1), std::string(kId2), "P-UPPER"}),
            std::vector<std::string>{});
}

TEST(RequeueSweep, RemembersOnlyCollectedIdsTheReplyNames) {
  const std::string upper = "0B0A1C2E-3F40-4A5B-8C6D-7E8F90A1B2C3";
  const std::vector<std::string> collected = {std::string(kId1), upper, "never-named"};
  RequeueResumeParksResponse reply;
  // The second id was never collected, so it must not enter the set.
  reply.requeued = {UuidText{std::string(kId1)}, UuidText{"ffffffff-ffff-4fff-8fff-ffffffffffff"}};
  std::unordered_set<std::string> requeued;
  record_requeued(collected, reply, requeued);
  EXPECT_EQ(requeued, std::unordered_set<std::string>{std::string(kId1)})
      << "an id written in upper case never matches";
  // A reply that names nothing adds nothing and removes nothing.
  record_requeued(collected, RequeueResumeParksResponse{}, requeued);
  EXPECT_EQ(requeued.size(), 1u);
}

}  // namespace
}  // namespace ombrel::api
