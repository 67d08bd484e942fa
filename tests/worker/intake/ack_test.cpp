/*
 * Checks how queued picks are acknowledged, first through plain functions and then through
 * ack_task running on its own thread. A fill pick falls due once it has waited the idle time since
 * pulled_at; its id goes out in an ack request, and the answer marks or removes entries in
 * jobs.queue. Hand-offs stay out of this. The task tests set the idle time and the backend's
 * replies before the task starts, then move a fake clock, so each pass comes at a known second.
 */
#include "worker/intake/ack.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "api/backend_paths.hpp"
#include "support/intake_fixture.hpp"
#include "support/wait.hpp"

namespace ombrel::worker {
namespace {

using namespace std::chrono_literals;

const std::string kQueuePath = api::edge_path(api::kQueueFunction);
// Holds both fields a usable answer needs: the retry test below sends one without server_now, and
// it counts as a failed call.
constexpr std::string_view kAcked = R"({"acked":["p1"],"server_now":"2025-01-01T00:00:00Z"})";

// The two arguments after the id decide whether an entry can fall due: the time its wait is
// counted from, and the mode, since only fill picks are acknowledged.
QueuedPick queued(std::string id, core::MonoTime at, std::string_view mode = records::kModeFill) {
  QueuedPick entry;
  entry.pick.pick_id = std::move(id);
  entry.pick.mode = std::string(mode);
  entry.pulled_at = at;
  return entry;
}

// The text counts as a whole or not at all: one stray character, a sign alone or a space gives the
// default of 60. The largest 64-bit value is still taken, and one more falls back to 60 instead of
// wrapping.
TEST(AckIdleTime, OnlyAPlusAndDigitsThatFitAreTaken) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t seconds;
  };
  const Case cases[] = {
      {std::nullopt, 60},
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 60},
      {"99999999999999999999", 60},
      {"-5", 60},
      {"5a", 60},
      {"", 60},
      {"+", 60},
      {"-", 60},
      {" 5", 60},
      {"5 ", 60},
      {"1e3", 60},
      {"\xff", 60},
      {"\xd9\xa3", 60},  // an Arabic-Indic digit
  };
  for (const auto& c : cases) EXPECT_EQ(ack_idle_seconds(c.text), c.seconds) << c.text.value_or("(unset)");
}

class AckTest : public testing::IntakeFixture {
 protected:
  // The task works on the base fixture's state and clock, so it has to be over before they are
  // destroyed.
  ~AckTest() override {
    task_.request_stop();
    if (task_.joinable()) task_.join();
  }
  // Returns once the task sleeps on the fake clock, so that the first advance finds it waiting.
  void start() {
    task_ = std::jthread([this](std::stop_token stop) { ack_task(*state_, stop); });
    ASSERT_TRUE(clock_.wait_for_parked(1));
  }
  // Moves the clock on and waits until the task sleeps again.
  void advance(core::Duration step) {
    clock_.advance(step);
    ASSERT_TRUE(clock_.wait_for_parked(1));
  }

  std::jthread task_;
};

TEST_F(AckTest, OnlyFillPicksThatWaitedTheIdleTimeAreDue) {
  auto guard = state();
  const auto now = clock_.now();
  guard->jobs.queue = {queued("old", now - 60s), queued("young", now - 59s),
                       queued("handoff", now - 600s, records::kModeHandoff), queued("acked", now - 600s),
                       queued("future", now + 5s)};
  guard->jobs.queue[3].acked = true;
  // The limit is inclusive: 60 s of waiting is due, 59 s is not. With an idle time of 0 the young
  // pick joins, but one pulled 5 s in the future still does not.
  EXPECT_EQ(picks_due_for_ack(*guard, 60), std::vector<std::string>{"old"});
  EXPECT_EQ(picks_due_for_ack(*guard, 0), (std::vector<std::string>{"old", "young"}));
  EXPECT_EQ(next_ack_due(*guard, 60), now);
  guard->jobs.queue[0].acked = true;
  // With the oldest pick acked, the young one decides: pulled at now - 59 s, it is due at now + 1
  // s.
  EXPECT_EQ(next_ack_due(*guard, 60), now + 1s);
  // An idle time too long for the clock's range gives the latest time point instead of overflowing
  // into an early one.
  EXPECT_EQ(next_ack_due(*guard, 18446744073709551615u), core::MonoTime::max());
  guard->jobs.queue.clear();
  EXPECT_EQ(next_ack_due(*guard, 60), std::nullopt);
}

TEST_F(AckTest, TheAnswerMarksByIdAndRemovesOnlyWhatIsNotAHandOff) {
  auto guard = state();
  const auto now = clock_.now();
  guard->jobs.queue = {queued("a", now), queued("twice", now), queued("twice", now, records::kModeHandoff),
                       queued("a", now), queued("b", now)};
  // One acked id marks one entry, the first "a", and the second stays unmarked. The id "twice"
  // takes out the fill pick but leaves the hand-off that shares it, and an id not in the queue is
  // ignored.
  apply_ack(*guard, api::AckResponse{{"a", "filled-meanwhile"}, {"twice", "gone"}, "x"});
  ASSERT_EQ(guard->jobs.queue.size(), 4u);
  EXPECT_TRUE(guard->jobs.queue[0].acked);
  EXPECT_EQ(guard->jobs.queue[1].pick.pick_id, "twice");
  EXPECT_TRUE(guard->jobs.queue[1].pick.is_handoff());
  EXPECT_FALSE(guard->jobs.queue[2].acked);
  EXPECT_EQ(guard->jobs.queue[3].pick.pick_id, "b");
  EXPECT_TRUE(logged(log::Level::Info, "1 picks were reclaimed by the server"));
}

TEST_F(AckTest, APickIsAcknowledgedOnceItHasWaitedAMinuteAndNeverBefore) {
  ombrel::testing::ScopedEnv unset(std::string(kAckIdleVariable), std::nullopt);
  backend_.reply(kQueuePath, {.body = std::string(kAcked)});
  {
    auto guard = state();
    guard->jobs.queue = {queued("p1", clock_.now()), queued("h1", clock_.now(), records::kModeHandoff)};
  }
  start();
  advance(2s);  // the first pass: nothing due yet
  // Brings the wait to 2 + 57 = 59 s, one short of the minute.
  advance(57s);
  EXPECT_EQ(backend_.count(kQueuePath), 0u);
  advance(1s);
  ASSERT_EQ(backend_.count(kQueuePath), 1u);
  EXPECT_EQ(backend_.requests_to(kQueuePath)[0].body, R"({"action":"ack","pick_ids":["p1"]})");
  EXPECT_TRUE(state()->jobs.queue[0].acked);
  // Nothing else waits for an ack: no further call, however long.
  advance(10min);
  EXPECT_EQ(backend_.count(kQueuePath), 1u);
}

TEST_F(AckTest, AnIdleTimeOfZeroAcknowledgesOnTheNextPassAndANewPickWakesTheTask) {
  ombrel::testing::ScopedEnv zero(std::string(kAckIdleVariable), "0");
  backend_.reply(kQueuePath, {.body = std::string(kAcked)});
  start();
  advance(2s);
  state()->jobs.queue.push_back(queued("p1", clock_.now()));
  // The change brings a pass once the 2 s since the last one have passed.
  clock_.advance(2s);
  ASSERT_TRUE(backend_.wait_for_count(kQueuePath, 1, 10s));
  // The request is counted before its answer is applied on the task's thread, so the mark is
  // waited for.
  EXPECT_TRUE(ombrel::testing::eventually([&] { return state()->jobs.queue[0].acked; }));
}

TEST_F(AckTest, RetriesServerErrorsInOneCallAndRetriesAFailedCallTwoSecondsLater) {
  ombrel::testing::ScopedEnv zero(std::string(kAckIdleVariable), "0");
  // The first call uses four replies: three 503s it retries, then a 200 that can't be read, which
  // ends it. The fifth reply serves the next pass.
  backend_.script(kQueuePath, {{.status = 503},
                               {.status = 503},
                               {.status = 503},
                               {.body = R"({"acked":["p1"]})"},
                               {.body = std::string(kAcked)}});
  state()->jobs.queue.push_back(queued("p1", clock_.now()));
  start();
  advance(2s);
  EXPECT_EQ(backend_.count(kQueuePath), 4u);
  EXPECT_TRUE(logged(log::Level::Warn, "ack failed: E_INTERNAL"));
  EXPECT_FALSE(state()->jobs.queue[0].acked);
  advance(2s);
  EXPECT_EQ(backend_.count(kQueuePath), 5u);
  EXPECT_TRUE(state()->jobs.queue[0].acked);
}

// The pick is due on both passes, 2 s apart, and each logs its own failure without a request
// leaving the worker.
TEST_F(AckTest, UnpairedEveryPassFailsAtOnceWithoutARecheck) {
  ombrel::testing::ScopedEnv zero(std::string(kAckIdleVariable), "0");
  {
    auto guard = state();
    end_pairing(*guard);
    guard->jobs.queue.push_back(queued("p1", clock_.now()));
  }
  start();
  advance(2s);
  advance(2s);
  EXPECT_EQ(backend_.total_requests(), 0u);
  const auto warnings = lines(log::Level::Warn);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "ack failed: E_DEVICE_TOKEN_INVALID"), 2);
  auto guard = state();
  EXPECT_FALSE(guard->intake.token_recheck_since);
  EXPECT_FALSE(guard->run.last_error_code);
}

}  // namespace
}  // namespace ombrel::worker
