/*
 * Builds a worker state for each row of a table and checks the one run state that heartbeat_report
 * draws from it. Paused comes first, then busy (a filling or finishing stage, or a hand-off card),
 * then an error, then idle.
 */
#include "worker/intake/heartbeat_report.hpp"

#include <gtest/gtest.h>

namespace ombrel::worker {
namespace {

TEST(HeartbeatReport, PausedWinsOverBusyAndBusyOverAnError) {
  struct Case {
    const char* name;
    bool paused;
    WorkStage stage;
    bool handoff_card;
    std::optional<std::string> error;
    api::RunState expected;
  };
  const Case cases[] = {
      {"idle", false, WorkStage::Idle, false, std::nullopt, api::RunState::Idle},
      {"unpaired", false, WorkStage::Unpaired, false, std::nullopt, api::RunState::Idle},
      {"filling", false, WorkStage::Filling, false, std::nullopt, api::RunState::Filling},
      {"entering a code", false, WorkStage::Finishing, false, std::nullopt, api::RunState::Filling},
      {"hand-off card", false, WorkStage::Idle, true, std::nullopt, api::RunState::Filling},
      {"error", false, WorkStage::Idle, false, "E_ENGINE_UNAVAILABLE", api::RunState::Error},
      {"busy with an error", false, WorkStage::Filling, false, "E_ENGINE_UNAVAILABLE",
       api::RunState::Filling},
      {"paused while busy with an error", true, WorkStage::Filling, true, "E_X", api::RunState::Paused},
  };
  for (const auto& c : cases) {
    WorkerState state;
    state.run.paused = c.paused;
    state.run.stage = c.stage;
    if (c.handoff_card) state.handoff.fill = HandoffFill{"p1", "Engineer", "opening the posting", 0};
    state.run.last_error_code = c.error;
    // Three queued and one held: the counts differ, so a report that swapped them would fail.
    state.jobs.queue.resize(3);
    state.jobs.held["p9"] = HeldPick{};
    const auto report = heartbeat_report(state);
    // The error code is reported whichever state wins: the last row expects Paused and still
    // carries "E_X".
    EXPECT_EQ(report, (HeartbeatReport{c.expected, 3, 1, c.error})) << c.name;
  }
}

}  // namespace
}  // namespace ombrel::worker
