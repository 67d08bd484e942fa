/*
 * Runs call, abandon and heartbeat against scripted fake engines and checks the value or the
 * CallError that comes back. Each test fills an EngineScenario with replies per command;
 * LentEngine scripts it into slot 0 of a one-slot pool, spawns the engine and borrows it. Where
 * time matters the pool gets a manual clock, so a budget runs out only when the test advances it.
 * The fixture then checks at teardown that no child process is left.
 */
#include "sidecar/call.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/runtime/manual_clock.hpp"
#include "engine_test_fixture.hpp"
#include "fakes/engine/engine_pool.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/spawn.hpp"
#include "support/scratch.hpp"

namespace ombrel::sidecar {
namespace {

using fakes::EngineScenario;
using fakes::Steps;

// One engine of a one-slot pool, lent out for the test.
struct LentEngine {
  // The script is set before the spawn, so the engine starts with its replies in place. A failed
  // start is kept in started and leaves loan empty, which is why tests assert started before they
  // use process().
  explicit LentEngine(const EngineScenario& scenario, const core::Clock& clock = core::real_clock())
      : engines(1, clock) {
    engines.script(0, scenario);
    {
      // The guard lives in its own block so that the pool is unlocked again before acquire_slot,
      // which is given the pool and not this guard.
      auto guard = engines.pool()->lock();
      started = spawn_slot(guard, 0);
    }
    if (started) loan = acquire_slot(engines.pool(), 0);
  }
  // Dereferences loan unchecked, so it may be called only once the start succeeded and the slot
  // was acquired.
  SidecarProcess& process() { return loan->process(); }

  // Declared before loan and so destroyed after it: the loan ends while its pool still exists.
  fakes::FakeEnginePool engines;
  std::expected<void, std::string> started;
  std::optional<SidecarLoan> loan;
};

using CallTest = EngineTest;

TEST_F(CallTest, EachAnsweringEventGivesItsValueOrItsFailure) {
  struct Case {
    // Exactly one of value and failure is set in a case; message is compared only for a failure.
    Steps reply;
    std::optional<nlohmann::json> value;
    std::optional<CallFailure> failure;
    std::string message;
  };
  // A null result is a failure, but a pong without a value succeeds as JSON null. An error without
  // a code gets E_ADAPTER_FAILED, while an empty code stays empty.
  const Case cases[] = {
      {Steps().result({{"ok", true}}), nlohmann::json{{"ok", true}}, {}, ""},
      {Steps().result(nullptr), {}, CallFailure::NoResult, "engine returned no result"},
      {Steps().error("E_SITE_DOWN"), {}, CallFailure::EngineError, "engine error: E_SITE_DOWN"},
      {Steps().error(std::nullopt), {}, CallFailure::EngineError, "engine error: E_ADAPTER_FAILED"},
      {Steps().error(""), {}, CallFailure::EngineError, "engine error: "},
      {Steps().pong("alive"), nlohmann::json("alive"), {}, ""},
      {Steps().pong(std::nullopt), nlohmann::json(nullptr), {}, ""},
      // A late "ready" and unknown types are skipped.
      {Steps().ready().event({{"type", "telemetry"}}).result(7), nlohmann::json(7), {}, ""},
  };
  EngineScenario scenario;
  // All replies are queued under the one command "probe" and used up in order, so call number i
  // must meet cases[i]. Skipping a call would shift every later comparison.
  for (const auto& c : cases) scenario.on("probe", c.reply);
  LentEngine engine(scenario);
  ASSERT_TRUE(engine.started) << engine.started.error();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto answer = call(engine.process(), "probe", {}, budget::kPing);
    if (c.value) {
      ASSERT_TRUE(answer) << i << ": " << answer.error().message;
      EXPECT_EQ(*answer, *c.value) << i;
    } else {
      ASSERT_FALSE(answer) << i;
      EXPECT_EQ(answer.error().kind, *c.failure) << i;
      EXPECT_EQ(answer.error().message, c.message) << i;
    }
  }
}

// Another id's result arrives before the call's own, so a call that ignored ids would return
// "theirs". An event with an empty id still counts as the call's own.
TEST_F(CallTest, EventsOfOtherIdsAreSkippedAndProgressIsShown) {
  LentEngine engine(EngineScenario().on(
      "hold",
      Steps()
          .event({{"id", "someone-else"}, {"type", "progress"}, {"step", 9}, {"of", 9}, {"label", "theirs"}})
          .event({{"id", "someone-else"}, {"type", "result"}, {"result", "theirs"}})
          .progress(1, 2, "Opening the form")
          .event({{"id", ""}, {"type", "progress"}, {"step", 2}, {"of", 2}, {"label", "no id"}})
          .result("mine")));
  ASSERT_TRUE(engine.started);
  std::vector<std::string> labels;
  // Three progress events are scripted, and the callback sees two of them: the foreign one is
  // dropped before it gets there.
  const auto answer = call(engine.process(), "hold", {}, budget::kHold,
                           [&](const Event& progress) { labels.push_back(progress.label.value_or("")); });
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "mine");
  EXPECT_EQ(labels, (std::vector<std::string>{"Opening the form", "no id"}));
}

TEST_F(CallTest, TheBudgetEndsAHungCallAndItsLateAnswerIsSkippedLater) {
  core::ManualClock clock;
  LentEngine engine(EngineScenario()
                        .on("slow", Steps().wait_for_file("go").result("late"))
                        .on("quick", Steps().result("fresh")),
                    clock);
  ASSERT_TRUE(engine.started);
  std::expected<nlohmann::json, CallError> slow;
  // The call blocks until the clock moves, so it needs a thread of its own. That thread writes
  // slow, which may be read only after the join.
  std::jthread caller([&] { slow = call(engine.process(), "slow", {}, budget::kWallAbandon); });
  // Time may move only once the call is waiting. Advancing earlier could put its deadline later
  // than the test expects, and the join would then hang.
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(budget::kWallAbandon - std::chrono::seconds(1));
  ASSERT_TRUE(clock.wait_for_parked(1));  // still waiting a second before its deadline
  clock.advance(std::chrono::seconds(1));
  caller.join();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, CallFailure::TimedOut);
  EXPECT_EQ(slow.error().message, "the engine did not finish inside its time budget");

  // Releases the reply held back since the first call. "late" now reaches the stream under the old
  // id, and the next call has to pass over it to find "fresh".
  ombrel::testing::write_text(engine.engines.profile(0) / "go", "");
  const auto quick = call(engine.process(), "quick", {}, budget::kPing);
  ASSERT_TRUE(quick) << quick.error().message;
  EXPECT_EQ(*quick, "fresh");
}

TEST_F(CallTest, AnEngineWhoseOutputEndsFailsTheWaitingCallAtOnce) {
  // The manual clock never moves: only the end of the output can end these waits.
  core::ManualClock clock;
  // Each pass starts a new engine in a new pool, since the previous one's output has ended for
  // good.
  for (const Steps& ending : {Steps().exit(3), Steps().crash(), Steps().close_stdout()}) {
    LentEngine engine(EngineScenario().on("hold", ending), clock);
    ASSERT_TRUE(engine.started);
    const auto answer = call(engine.process(), "hold", {}, budget::kHold);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, CallFailure::ExitedMidJob);
    EXPECT_EQ(answer.error().message, "the engine sidecar exited mid-job");
    // Every later call fails too, by the ended output or by the write.
    const auto again = call(engine.process(), "hold", {}, budget::kHold);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().kind == CallFailure::ExitedMidJob ||
                again.error().kind == CallFailure::WriteFailed);
  }
}

// The two abandon replies are used in order. The second has no resume key, so the answer arrives
// but can't be read as an outcome, and the error names that key.
TEST_F(CallTest, AbandonAndHeartbeatSendTheirKeysAndReadTheirAnswers) {
  LentEngine engine(EngineScenario()
                        .on("abandon", Steps().result(fakes::minimal_outcome()))
                        .on("abandon", Steps().result({{"engine", nullptr}}))
                        .on("heartbeat", Steps().result({{"whatever", 1}})));
  ASSERT_TRUE(engine.started);
  const auto outcome = abandon(engine.process(), "hold-7", "the person skipped it");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->engine, nlohmann::json({{"outcome", "held"}}));
  const auto unreadable = abandon(engine.process(), "hold-7", "again");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, CallFailure::BadOutcome);
  EXPECT_NE(unreadable.error().message.find("resume"), std::string::npos);
  EXPECT_TRUE(heartbeat(engine.process(), "hold-7", 840));

  const auto requests = fakes::received_requests(engine.engines.profile(0));
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["cmd"], "abandon");
  EXPECT_EQ(requests[0]["hold_id"], "hold-7");
  EXPECT_EQ(requests[0]["reason"], "the person skipped it");
  // The four keys are id, cmd, hold_id and reason, so an added key fails here.
  EXPECT_EQ(requests[0].size(), 4u);
  // The id is generated for each call, so it is copied from the request itself; all other keys
  // must match exactly.
  EXPECT_EQ(requests[2],
            (nlohmann::json{
                {"id", requests[2]["id"]}, {"cmd", "heartbeat"}, {"hold_id", "hold-7"}, {"seconds", 840}}));
  EXPECT_NE(requests[0]["id"], requests[1]["id"]);
}

// Only an absent code is replaced; an empty one is a given code and stays.
TEST_F(CallTest, OrAdapterFailedKeepsAnyGivenCode) {
  EXPECT_EQ(or_adapter_failed(std::nullopt), "E_ADAPTER_FAILED");
  EXPECT_EQ(or_adapter_failed(""), "");
  EXPECT_EQ(or_adapter_failed("E_X"), "E_X");
}

}  // namespace
}  // namespace ombrel::sidecar
