/*
 * Exercises how backend decisions change the shared state, in two ways. Some tests call
 * apply_decisions directly and look at what moved from the held picks to the finishing and refill
 * queues; others run decision_poller on its own thread against a fake backend and a clock that the
 * test advances. The fixture's hold() plants a pick whose hold id is "h-" plus its pick id, and
 * decision() builds answers with the same pairing, so an answer for "p" meets the hold "h-p".
 */
#include "worker/runner/decisions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/backend_paths.hpp"
#include "hold_cache/hold_cache.hpp"
#include "runner_fixture.hpp"
#include "support/wait.hpp"
#include "worker/runner/close_hold.hpp"

namespace ombrel::worker {
namespace {

using testing::kDecisionPath;

api::Decision decision(std::string pick_id, std::string status, std::int64_t refill_count = 0,
                       bool decided = true) {
  api::Decision d;
  // Must come before the move below: afterwards pick_id is moved from, and the hold id could lose
  // its suffix.
  d.hold_id = "h-" + pick_id;
  d.pick_id = std::move(pick_id);
  d.status = std::move(status);
  d.expires_at = "2030-01-01T00:00:00Z";
  d.refill_count = refill_count;
  d.decided = decided;
  return d;
}

class DecisionsTest : public testing::RunnerFixture {
 protected:
  // With at_wall the code deadline equals the clock's current time, so the tests require a
  // deadline to count as reached at equality, not just later. The pick also goes into the hold
  // cache on disk, which lets a test see whether closing the hold removes it there too.
  void hold(const std::string& pick_id, bool at_wall = false) {
    HeldPick held;
    held.pick = pick(pick_id, "Co-" + pick_id);
    held.hold_id = "h-" + pick_id;
    if (at_wall) held.code_deadline = clock_.wall_now();
    hold_cache::put(data_dir(), held.hold_id, held.pick);
    // The move comes last because the cache write still reads held. An existing entry for the same
    // pick would win over this one, since emplace does not overwrite, so a test that reuses an id
    // clears held first.
    state()->jobs.held.emplace(pick_id, std::move(held));
  }

  std::vector<std::string> rows() {
    std::vector<std::string> texts;
    for (const auto& row : state()->rows.today) texts.push_back(row.text);
    return texts;
  }
};

// An expired hold depends on its refill count: 2 ends it as timed out, while 1 and even -3 queue
// another fill. A closed hold whose code deadline has come is paused for the code, but an
// abandoned one with the same deadline is simply closed. Approved and pending leave the hold open.
TEST_F(DecisionsTest, FinalStatusesCloseWithTheirKindAndRow) {
  struct Case {
    std::string status;
    std::int64_t refill_count;
    bool at_wall;
    // No value means that the pick must still be held afterwards.
    std::optional<ClosedKind> kind;
    std::vector<std::string> rows;  // newest first
    bool refill;
  };
  const std::vector<Case> cases = {
      {"skipped", 0, false, ClosedKind::Skipped, {"Skipped by you · Co-p"}, false},
      {"parked", 0, false, ClosedKind::TimedOut, {"Timed out · Co-p"}, false},
      {"expired", 2, false, ClosedKind::TimedOut, {"Timed out · Co-p"}, false},
      {"expired", 1, false, ClosedKind::Refilling, {"Timed out, filling again · Co-p"}, true},
      {"expired", -3, false, ClosedKind::Refilling, {"Timed out, filling again · Co-p"}, true},
      {"closed", 0, false, ClosedKind::Closed, {"Closed · Co-p"}, false},
      {"closed", 0, true, ClosedKind::CodePaused, {"Paused for code · Co-p"}, false},
      {"abandoned", 0, true, ClosedKind::Closed, {"Closed · Co-p"}, false},
      {"approved", 0, false, std::nullopt, {}, false},
      {"pending", 5, false, std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + std::to_string(c.refill_count));
    {
      // The inner block ends this guard before hold() asks for the state itself.
      auto s = state();
      s->jobs.held.clear();
      s->jobs.finishing.clear();
      s->jobs.refills.clear();
      s->rows.today.clear();
    }
    hold("p", c.at_wall);
    api::DecisionResponse answer{"2030-01-01T00:00:00Z", {decision("p", c.status, c.refill_count)}};
    apply_decisions(*state(), answer);
    auto s = state();
    EXPECT_EQ(s->jobs.held.contains("p"), !c.kind.has_value());
    if (c.kind) {
      ASSERT_EQ(s->jobs.finishing.size(), 1u);
      EXPECT_EQ(s->jobs.finishing[0].kind, *c.kind);
      EXPECT_FALSE(hold_cache::load(data_dir() / hold_cache::kCacheFile).contains("h-p"));
    } else {
      // A hold that stays open still takes over the refill count and expiry of the decision: the
      // pending case arrives with 5 and must end up with 5. The number below is
      // 2030-01-01T00:00:00Z in seconds since the epoch.
      EXPECT_EQ(s->jobs.held.at("p").refill_count, c.refill_count);
      EXPECT_EQ(s->jobs.held.at("p").expires_at, core::WallTime(std::chrono::seconds(1'893'456'000)));
    }
    std::vector<std::string> texts;
    for (const auto& row : s->rows.today) texts.push_back(row.text);
    EXPECT_EQ(texts, c.rows);
    EXPECT_EQ(s->jobs.refills.size(), c.refill ? 1u : 0u);
    if (c.refill) {
      EXPECT_EQ(s->jobs.refills[0].hold_id, "h-p");
      EXPECT_EQ(s->jobs.refills[0].refill_count, c.refill_count);
    }
  }
}

TEST_F(DecisionsTest, RepeatedAnswersCloseOnceAndQueueOneRefill) {
  hold("p");
  hold("q");
  RefillEntry queued;
  queued.hold_id = "h-q";
  state()->jobs.refills.push_back(queued);
  const api::DecisionResponse answer{"bad clock", {decision("p", "expired", 0), decision("q", "expired", 1)}};
  apply_decisions(*state(), answer);
  // By now neither pick is held, so the same answer must add no finishing entry, refill or row.
  apply_decisions(*state(), answer);
  auto s = state();
  EXPECT_TRUE(s->jobs.held.empty());
  EXPECT_EQ(s->jobs.finishing.size(), 2u);
  ASSERT_EQ(s->jobs.refills.size(), 2u);  // q's entry was there already: no second one, no row
  EXPECT_EQ(s->jobs.refills[1].hold_id, "h-p");
  ASSERT_EQ(s->rows.today.size(), 1u);
  EXPECT_EQ(s->rows.today[0].text, "Timed out, filling again · Co-p");
  EXPECT_EQ(s->rows.today[0].company, "Co-p");
  EXPECT_EQ(s->run.clock_offset, ClockOffset{});  // an unreadable server clock leaves the offset
}

// The cases run one after another on the same two holds, which works because approved and pending
// close nothing. An empty answer does not pause, and neither does a decided pick that is not held,
// such as "gone".
TEST_F(DecisionsTest, PausesOnlyWhenEveryDecisionIsDecidedAndOneIsStillHeld) {
  hold("p");
  hold("q");
  struct Case {
    std::vector<api::Decision> decisions;
    bool pause;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{decision("p", "approved"), decision("q", "approved")}, true},
      {{decision("p", "approved"), decision("q", "pending", 0, false)}, false},
      {{decision("gone", "approved")}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_decisions(*state(), {"2030-01-01T00:00:00Z", c.decisions}), c.pause);
  }
}

TEST_F(DecisionsTest, PollerAsksOnlyWhileHoldsAreOpenAndAppliesTheAnswer) {
  backend_.reply(kDecisionPath, {.body = R"({"server_now":"2030-01-01T00:00:00Z","decisions":[)"
                                         R"({"hold_id":"h-p","pick_id":"p","status":"skipped",)"
                                         R"("expires_at":"2030-01-01T00:10:00Z","decided":true}]})"});
  // Leaving the test, even through a failed ASSERT, requests a stop and joins the thread, so the
  // poller cannot outlive the fixture members it uses.
  std::jthread poller([this](std::stop_token stop) { decision_poller(*state_, clock_, stop); });
  // No hold: no request, and no look on a timer either: the poller waits for a hold to open.
  ASSERT_TRUE(clock_.wait_for_parked(1));
  clock_.advance(std::chrono::hours(1));
  EXPECT_EQ(clock_.parked(), 1U);
  state()->rows.today.clear();  // a write that opens no hold
  hold("p");                    // one that does: the poller asks at once
  ASSERT_TRUE(backend_.wait_for_count(kDecisionPath, 1, std::chrono::seconds(10)));
  const auto body = bodies(kDecisionPath).front();
  EXPECT_EQ(body, nlohmann::json::parse(R"({"hold_ids":["h-p"],"max_wait_seconds":25})"));
  // The request is counted before the poller's thread has applied the answer, so the effect has to
  // be waited for.
  ASSERT_TRUE(ombrel::testing::eventually([&] { return !state_->read()->jobs.held.contains("p"); }));
  EXPECT_FALSE(state_->read()->jobs.held.contains("p"));
  EXPECT_EQ(state_->read()->jobs.finishing.size(), 1u);
  EXPECT_EQ(backend_.count(kDecisionPath), 1u);
}

TEST_F(DecisionsTest, ANewPairingAndTheStopEachEndAHeldLongPollAtOnce) {
  // The server holds every poll for an hour, then would close the hold.
  backend_.reply(kDecisionPath, {.body = R"({"server_now":"2030-01-01T00:00:00Z","decisions":[)"
                                         R"({"hold_id":"h-p","pick_id":"p","status":"abandoned",)"
                                         R"("expires_at":"2030-01-01T00:10:00Z","decided":true}]})",
                                 .delay = std::chrono::hours(1)});
  hold("p");
  // Declared before the thread so that it is destroyed after the join; the lambda writes to it by
  // reference.
  std::atomic<bool> ended = false;
  std::jthread poller([&](std::stop_token stop) {
    decision_poller(*state_, clock_, stop);
    ended = true;
  });
  ASSERT_TRUE(backend_.wait_for_count(kDecisionPath, 1, std::chrono::seconds(10)));
  // Unpaired and paired again meanwhile: the poll for the old pairing's holds ends, the next one asks
  // about the new holds with the new token.
  {
    // The new pairing and the removal of the old holds happen under one guard, so the poller
    // cannot see the new token together with hold "h-p". The block ends before hold("q") needs the
    // state.
    auto guard = state();
    begin_pairing(*guard, "dt_new_pairing");
    guard->jobs.held.clear();
  }
  hold("q");
  ASSERT_TRUE(backend_.wait_for_count(kDecisionPath, 2, std::chrono::seconds(10)));
  const auto second = backend_.requests_to(kDecisionPath).back();
  EXPECT_EQ(second.header("X-Ombrel-Device-Token"), "dt_new_pairing");
  EXPECT_EQ(nlohmann::json::parse(second.body)["hold_ids"], nlohmann::json::array({"h-q"}));
  poller.request_stop();
  // Ten seconds is far less than the hour's delay, so the thread ends in time only if the stop
  // cuts the poll short.
  EXPECT_TRUE(ombrel::testing::eventually([&] { return ended.load(); }, std::chrono::seconds(10)));
  // Both polls were cut off, so the "abandoned" answer must have left no trace.
  EXPECT_TRUE(state()->rows.today.empty());
  EXPECT_TRUE(state()->jobs.finishing.empty());
}

TEST_F(DecisionsTest, CloseHoldOfAPickNotHeldDoesNothing) {
  // The empty optional is how a caller learns that nothing was closed.
  EXPECT_FALSE(close_hold(*state(), "nobody", ClosedKind::Skipped).has_value());
  EXPECT_TRUE(state()->jobs.finishing.empty());
  EXPECT_TRUE(state()->rows.today.empty());
}

}  // namespace
}  // namespace ombrel::worker
