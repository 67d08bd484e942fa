/*
 * Runs the sweep that asks the backend to requeue picks parked for a missing résumé, against a
 * fake backend. The sweep sends its request when a résumé is on disk and a collected row is parked
 * for that reason and not yet remembered as requeued. On success it remembers the ids that are
 * both in the reply and in the collected rows, then calls the refresh function it was given to
 * replace the list. On failure it logs a warning and leaves the remembered ids and the list alone.
 * The tests arrange the shared worker state, script the routes, run the sweep and look at both
 * sides.
 */
#include "worker/resumes/requeue_sweep.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/intake_fixture.hpp"
#include "worker/intake/needs_you_refresh.hpp"

namespace ombrel::worker {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kId1 = "0b0a1c2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
constexpr std::string_view kId2 = "1b0a1c2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
// The same UUID as kId1 in capitals, for the tests of how ids are compared.
constexpr std::string_view kId1Upper = "0B0A1C2E-3F40-4A5B-8C6D-7E8F90A1B2C3";

// The bracket at the end of the text marks the first id, which gets no comma. No ids give an empty
// array, a valid reply.
std::string requeued_json(std::initializer_list<std::string_view> ids) {
  std::string out = R"({"requeued":[)";
  for (auto id : ids) {
    if (out.back() != '[') out += ",";
    out += "\"" + std::string(id) + "\"";
  }
  return out + "]}";
}

class RequeueSweepTest : public testing::IntakeFixture {
 protected:
  // The default refresh reply holds one row that is not among the arranged ones, so finding
  // "p-after" in the state proves that the list was replaced.
  RequeueSweepTest() {
    arrange_eligible();
    backend_.reply(testing::kNeedsYouPath, {.body = rows_json({"p-after"})});
  }

  // A résumé on disk and two "resume_missing" parks not requeued before.
  void arrange_eligible() {
    put_resume_on_disk();
    auto guard = state();
    // The "portal_wall" row between the two shows that other parks don't hinder the sweep. The
    // remembered ids are cleared because a test may arrange the state several times.
    guard->needs.rows = {row(std::string(kId1), "resume_missing"), row("p-wall", "portal_wall"),
                         row(std::string(kId2), "resume_missing")};
    guard->resumes.parks_requeued.clear();
  }

  // Returns a copy, so the state is released again before the caller compares it.
  std::unordered_set<std::string> requeued() { return state()->resumes.parks_requeued; }
};

TEST_F(RequeueSweepTest, SendsNothingWithoutAResumeOnDiskOrAnEligibleRow) {
  struct Case {
    const char* name;
    std::function<void(WorkerState&)> arrange;
  };
  const std::vector<Case> cases = {
      {"the chosen résumé is missing from the folder",
       [](WorkerState& s) { std::filesystem::remove(s.data_dir / "resumes" / "cv.pdf"); }},
      {"every park requeued before",
       [](WorkerState& s) {
         // Both ids must be here: a single one left out would make its row eligible and send the
         // request.
         s.resumes.parks_requeued = {std::string(kId1), std::string(kId2)};
       }},
      {"no reason, or the reason in another case",
       [](WorkerState& s) {
         s.needs.rows = {row("p1", std::nullopt), row("p2", "Resume_Missing"), row("p3", "RESUME_MISSING")};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the file and the rows that the case before may have removed or replaced.
    arrange_eligible();
    c.arrange(*state());
    requeue_resume_parks(work(), refresh_needs_you_list);
    // Counts requests to all routes, so the list isn't refreshed either when there is nothing to
    // requeue.
    EXPECT_EQ(backend_.total_requests(), 0u);
    EXPECT_TRUE(capture_.sink().records().empty());
  }
}

TEST_F(RequeueSweepTest, RemembersTheRequeuedParksAndRefreshesTheList) {
  // The first id matches a collected row in everything but case; the second belongs to no row.
  backend_.reply(testing::kRequeuePath,
                 {.body = requeued_json({kId1Upper, "2b0a1c2e-3f40-4a5b-8c6d-7e8f90a1b2c3"})});
  state()->needs.stale = true;

  requeue_resume_parks(work(), refresh_needs_you_list);

  // The request names no parks; which ones were requeued is learned from the reply.
  EXPECT_EQ(backend_.requests_to(testing::kRequeuePath).at(0).body, "{}");
  // Named by the reply and collected: kept. Collected but not named: asked for again next time. Named
  // but not collected: ignored.
  EXPECT_EQ(requeued(), (std::unordered_set<std::string>{std::string(kId1)}));
  // The log counts the ids in the reply, here two, though one was remembered.
  EXPECT_TRUE(logged(log::Level::Info, "requeued 2 resume parks"));
  auto guard = state();
  ASSERT_EQ(guard->needs.rows.size(), 1u);
  EXPECT_EQ(guard->needs.rows[0].pick_id, "p-after");
  EXPECT_FALSE(guard->needs.stale);
  EXPECT_FALSE(guard->needs.loading);
}

TEST_F(RequeueSweepTest, AnEmptyReplyIsLoggedWithZeroAndStillRefreshes) {
  backend_.reply(testing::kRequeuePath, {.body = requeued_json({})});
  requeue_resume_parks(work(), refresh_needs_you_list);
  EXPECT_TRUE(logged(log::Level::Info, "requeued 0 resume parks"));
  EXPECT_TRUE(requeued().empty());
  EXPECT_EQ(backend_.count(testing::kNeedsYouPath), 1u);
  EXPECT_EQ(state()->needs.rows.at(0).pick_id, "p-after");
}

TEST_F(RequeueSweepTest, ACollectedIdInUpperCaseNeverMatchesAndIsAskedForAgain) {
  state()->needs.rows = {row(std::string(kId1Upper), "resume_missing")};
  backend_.reply(testing::kRequeuePath, {.body = requeued_json({kId1})});
  // The refresh has to fail here. A successful one would replace the upper-case row with
  // "p-after", and the second sweep would then find nothing to ask for.
  backend_.reply(testing::kNeedsYouPath, {.status = 400, .body = R"({"message":"E_BUSY"})"});

  requeue_resume_parks(work(), refresh_needs_you_list);
  requeue_resume_parks(work(), refresh_needs_you_list);

  // Ids from the reply are compared in lower case but the collected id is taken as it stands, so
  // the two spellings of one UUID don't meet.
  EXPECT_TRUE(requeued().empty());
  EXPECT_EQ(backend_.count(testing::kRequeuePath), 2u);
}

TEST_F(RequeueSweepTest, AFailedRequeueIsOneWarningAndChangesNothing) {
  struct Case {
    const char* name;
    core::SecretText token;
    std::vector<fakes::FakeReply> replies;
    // Requests expected at the requeue route: none without a token, six when server errors are
    // retried, one when the answer is final or can't be read.
    std::size_t attempts;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no device token",
       std::nullopt,
       {{.body = requeued_json({kId1})}},
       0,
       "requeue_resume_parks failed: E_DEVICE_TOKEN_INVALID"},
      {"server errors",
       std::string(testing::kToken),
       {{.status = 503, .body = "<html>"}},
       6,
       "requeue_resume_parks failed: E_INTERNAL"},
      {"an id that is not a UUID",
       std::string(testing::kToken),
       {{.body = R"({"requeued":["x"]})"}},
       1,
       "requeue_resume_parks failed: E_INTERNAL"},
      {"refused",
       std::string(testing::kToken),
       {{.status = 409, .body = R"({"error":{"code":"E_NOPE"}})"}},
       1,
       "requeue_resume_parks failed: E_NOPE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.script(testing::kRequeuePath, c.replies);
    // The backend and the log are shared by the cases, so both are emptied to make the counts and
    // warnings below speak for this case.
    backend_.clear_log();
    capture_.sink().clear();
    {
      // The guard lives in its own block so that the state is released before the sweep, which
      // works on it.
      auto guard = state();
      guard->api = client(c.token);
      guard->needs.stale = false;
      guard->intake.outage_since.reset();
    }

    requeue_resume_parks(work(), refresh_needs_you_list);

    EXPECT_EQ(backend_.count(testing::kRequeuePath), c.attempts);
    EXPECT_EQ(backend_.count(testing::kNeedsYouPath), 0u);
    EXPECT_EQ(backend_.count(testing::kHeartbeatPath), 0u) << "the requeue itself never starts a re-check";
    const auto warnings = lines(log::Level::Warn);
    // Stops the test here when nothing was logged, since back() on an empty vector is undefined.
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back(), c.line);
    auto guard = state();
    // Nothing is remembered, so the same parks can be asked for again by a later sweep.
    EXPECT_TRUE(guard->resumes.parks_requeued.empty());
    EXPECT_FALSE(guard->needs.stale);
    EXPECT_FALSE(guard->intake.token_recheck_since);
    EXPECT_FALSE(guard->intake.outage_since);
  }
}

TEST_F(RequeueSweepTest, ARefreshRefusedForTheTokenIsReverifiedBeforeTheListGoesStale) {
  backend_.reply(testing::kRequeuePath, {.body = requeued_json({kId1, kId2})});
  backend_.reply(testing::kNeedsYouPath, {.status = 403, .body = R"({"message":"E_DEVICE_TOKEN_INVALID"})"});
  // Stays empty if no heartbeat arrives, so the comparison with false below also proves that the
  // handler ran.
  std::optional<bool> stale_during_heartbeat;
  backend_.handle(testing::kHeartbeatPath, [&](const fakes::FakeRequest&) {
    stale_during_heartbeat = state()->needs.stale;
    return fakes::FakeReply{.body = R"({"commands":[]})"};
  });

  requeue_resume_parks(work(), refresh_needs_you_list);

  EXPECT_EQ(stale_during_heartbeat, false);
  EXPECT_EQ(backend_.count(testing::kHeartbeatPath), 1u);
  // The requeue had succeeded before the refresh was refused, so its ids are kept and these parks
  // are not sent again.
  EXPECT_EQ(requeued(), (std::unordered_set<std::string>{std::string(kId1), std::string(kId2)}));
  auto guard = state();
  EXPECT_TRUE(guard->needs.stale);
  EXPECT_EQ(guard->needs.rows.size(), 3u) << "the old rows stay";
  EXPECT_EQ(backend_.count(testing::kRequeuePath), 1u) << "the sweep does not run itself again";
}

}  // namespace
}  // namespace ombrel::worker
