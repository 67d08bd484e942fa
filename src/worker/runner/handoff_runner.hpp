// The hand-off runner: fills the picks the person asked to finish themselves (mode "handoff"), one at a
// time, as soon as a browser is free, beside the hold runner's own fills. Every 2 s, or at once when the
// queue puller wakes it for a new hand-off pick, it looks at the open hand-off browsers and, unless
// paused, unpaired or offline, fills the first queued hand-off pick when a slot is free for it.
#pragma once

#include <chrono>

#include "worker/intake/puller.hpp"
#include "worker/runner/runner_env.hpp"

namespace ombrel::worker {

inline constexpr std::chrono::seconds kHandoffRunnerPeriod{2};

// One look: the hand-off browsers, then at most one hand-off fill.
void handoff_runner_pass(const RunnerEnv& env);

// The task body; returns when the worker state is shutting down or `env.stop` is requested.
void handoff_runner(const RunnerEnv& env, const TimerWins& timer_wins = fair_coin());

}  // namespace ombrel::worker
