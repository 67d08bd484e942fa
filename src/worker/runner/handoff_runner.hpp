// The hand-off runner: fills the picks the person asked to finish themselves (mode "handoff"), one at a
// time, as soon as a browser is free, beside the hold runner's own fills. Every 2 s, or at once when the
// queue puller wakes it for a new hand-off pick, it looks at the open hand-off browsers and, unless
// paused, unpaired, offline or still without the account's settings, fills the first queued hand-off pick
// when a slot is free for it. With no hand-off browser open and no hand-off pick it could start, it keeps no
// timer: it waits for the change of the worker state that brings one (or lifts the pause, the pairing or the
// connection).
#pragma once

#include <chrono>

#include "core/runtime/sleep_or_wake.hpp"
#include "worker/runner/runner_env.hpp"

namespace ombrel::worker {

inline constexpr std::chrono::seconds kHandoffRunnerPeriod{2};

// What the runner acts on; a write that leaves it as it was does not wake a runner that waits.
struct HandoffRunnerInputs {
  bool shutting_down = false;
  bool gated = false;  // paused, unpaired, offline, or the account's settings not known yet
  bool browsers_open = false;
  bool pick_queued = false;  // a pick in hand-off mode
  bool operator==(const HandoffRunnerInputs&) const = default;
};
HandoffRunnerInputs handoff_runner_inputs(const WorkerState& state);

// One look: the hand-off browsers, then at most one hand-off fill.
void handoff_runner_pass(const RunnerEnv& env);

// The task body; returns when the worker state is shutting down or `env.stop` is requested.
void handoff_runner(const RunnerEnv& env, const core::TimerWins& timer_wins = core::fair_coin());

}  // namespace ombrel::worker
