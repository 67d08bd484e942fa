/*
 * Checks when the hand-off runner starts a fill, when it waits for a browser and when it holds
 * back. Single passes are called directly; the last test runs the looping task on its own thread.
 * The tests set the slots, run flags and queue through the shared state, then read the log and the
 * hand-off state.
 */
#include "worker/runner/handoff_runner.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "runner_fixture.hpp"
#include "support/wait.hpp"

namespace ombrel::worker {
namespace {

class HandoffRunnerTest : public testing::RunnerFixture {
 protected:
  HandoffRunnerTest() {
    auto s = state();
    s->run.offline = false;
    auto first = pick("h1", "First");
    first.mode = "handoff";
    auto second = pick("h2", "Second");
    second.mode = "handoff";
    // The normal pick comes first, so the runner has to skip it. First therefore sits at index 1,
    // which a later test relies on.
    s->jobs.queue.push_back(QueuedPick{pick("n", "Normal"), clock_.now(), false});
    s->jobs.queue.push_back(QueuedPick{first, clock_.now(), false});
    s->jobs.queue.push_back(QueuedPick{second, clock_.now(), false});
  }

  std::size_t info_lines(std::string_view text) {
    std::size_t n = 0;
    // Counts lines instead of looking for one, so that a message repeated by a second pass is
    // noticed.
    for (const auto& line : lines(log::Level::Info)) n += line.find(text) != std::string::npos;
    return n;
  }
};

TEST_F(HandoffRunnerTest, TheFirstHandoffPickWaitsForABrowserAndSaysSoOnce) {
  tag(0, "a");
  tag(1, "b");
  // Both slots are taken, but only "a" has a held form, hence holds=1 in the message.
  state()->jobs.held.emplace("a", HeldPick{});
  handoff_runner_pass(env_);
  handoff_runner_pass(env_);
  EXPECT_EQ(info_lines("hand-off for First waiting: holds=1 handoffs=0"), 1u);
  EXPECT_EQ(info_lines("hand-off for Second"), 0u);
  EXPECT_TRUE(state()->handoff.waiting_for_browser.contains("h1"));
}

TEST_F(HandoffRunnerTest, GatesStopNewHandoffs) {
  tag(0, "a");
  tag(1, "b");
  // The plus turns each lambda into a plain function pointer, giving the list one common type. The
  // pairing gates come last because a renewed pairing still lacks its settings and would hide the
  // effect of the others.
  for (auto gate :
       {+[](WorkerState& s) { s.run.paused = true; }, +[](WorkerState& s) { s.run.offline = true; },
        +[](WorkerState& s) { end_pairing(s); },
        // A pairing whose account settings have not arrived: the account may have paused the worker.
        +[](WorkerState& s) { begin_pairing(s, std::string(testing::kToken)); }}) {
    // Ending the pairing drops the token, so it is copied first to pair again afterwards.
    const core::SecretText saved = state()->api.device_token();
    gate(*state());
    EXPECT_TRUE(handoff_runner_inputs(*state()).gated);
    handoff_runner_pass(env_);
    auto s = state();
    s->run.paused = false;
    s->run.offline = false;
    if (!s->api.device_token()) begin_pairing(*s, saved);
  }
  EXPECT_EQ(info_lines("hand-off for"), 0u);
}

TEST_F(HandoffRunnerTest, AFreeBrowserStartsTheFirstHandoffFill) {
  // The engine's run fails: the pick stays for the next look, the card is cleared.
  engines_.script(0, fakes::EngineScenario().on("hold", fakes::Steps().error("E_BROKEN")));
  tag(1, "b");
  auto first = state()->jobs.queue[1].pick;
  give_resume(first);
  // give_resume changed the copy, so it is written back for the pass to find.
  state()->jobs.queue[1].pick = first;
  state()->handoff.waiting_for_browser.insert("h1");
  handoff_runner_pass(env_);
  const auto sent = engine_requests(0, "hold");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["job"]["company"], "First");
  EXPECT_TRUE(logged_containing(log::Level::Warn, "hold failed: engine error: E_BROKEN"));
  EXPECT_FALSE(state()->handoff.fill.has_value());
  EXPECT_FALSE(state()->handoff.waiting_for_browser.contains("h1"));
}

TEST_F(HandoffRunnerTest, AWakeUpEndsTheWaitAtOnceAndShutdownEndsTheTask) {
  tag(0, "a");
  tag(1, "b");
  std::jthread runner([this](std::stop_token stop) {
    RunnerEnv env = env_;
    env.stop = stop;
    handoff_runner(env, [] { return false; });
  });
  state()->handoff.wake->notify();
  ASSERT_TRUE(ombrel::testing::eventually([&] { return info_lines("hand-off for First waiting") == 1; }));
  // The flag is set before the wake-up, so the woken task sees it and join can return.
  state()->run.shutting_down = true;
  state()->handoff.wake->notify();
  runner.join();
}

}  // namespace
}  // namespace ombrel::worker
