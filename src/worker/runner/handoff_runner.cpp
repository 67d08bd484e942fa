/*
 * Runs the hand-off fills as a loop that first picks how to wait and then makes one pass. The
 * inputs read from the worker state choose between a timed look and a wait with no deadline for a
 * state change. A pass copies what it needs from the worker state, lets that view go and only then
 * asks the pool, so it does not hold both locks itself.
 */
#include "worker/runner/handoff_runner.hpp"

#include <algorithm>
#include <optional>

#include "core/log/log.hpp"
#include "worker/intake/account_settings.hpp"
#include "worker/runner/fill.hpp"
#include "worker/runner/handoff.hpp"

namespace ombrel::worker {
namespace {

// A hand-off fill waits for the account's settings of the pairing as every fill does: a pause of the
// account may be among them.
bool gated(const WorkerState& state) {
  return state.run.paused || !state.api.device_token() || state.run.offline || !account_settings_known(state);
}

bool handoff_queued(const WorkerState& state) {
  return std::any_of(state.jobs.queue.begin(), state.jobs.queue.end(),
                     [](const QueuedPick& entry) { return entry.pick.is_handoff(); });
}

// Open hand-off browsers are watched on every look; a queued hand-off pick waits for a free slot, which
// the looks find.
bool looks_due(const HandoffRunnerInputs& inputs) {
  // A shutdown counts as due, so the loop takes the timed wait and reaches its exit check instead
  // of waiting without a deadline.
  return inputs.shutting_down || inputs.browsers_open || (inputs.pick_queued && !inputs.gated);
}

}  // namespace

HandoffRunnerInputs handoff_runner_inputs(const WorkerState& state) {
  // The values are positional and all four are bools, so a swapped pair would still compile; keep
  // the order of the struct.
  return {state.run.shutting_down, gated(state), !state.handoff.entries.empty(), handoff_queued(state)};
}

void handoff_runner_pass(const RunnerEnv& env) {
  watch_handoffs(env);
  std::optional<records::PullPick> pick;
  std::optional<RunnerEnv> run;
  {
    const auto view = env.state->read();
    if (gated(*view)) return;
    const auto queued = std::find_if(view->jobs.queue.begin(), view->jobs.queue.end(),
                                     [](const QueuedPick& entry) { return entry.pick.is_handoff(); });
    if (queued == view->jobs.queue.end()) return;
    // Copied because the queue may change once the view is gone; the run comes from the same view,
    // so it matches the pick's pairing.
    pick = queued->pick;
    run.emplace(env.for_run(*view));
  }
  const bool free = env.pool->lock().choose_slot(true).has_value();
  if (!free) {
    bool first_wait = false;
    std::size_t holds = 0;
    std::size_t handoffs = 0;
    {
      auto state = env.state->lock();
      // The insert reports true only for a pick not yet in the set, so repeated looks log one wait
      // once. Finding a slot erases the pick, and a later wait is logged again.
      first_wait = state->handoff.waiting_for_browser.insert(pick->pick_id).second;
      holds = state->jobs.held.size();
      handoffs = state->handoff.entries.size();
    }
    if (first_wait && log::enabled(log::Level::Info, log::target::kWorker)) {
      log::info(log::target::kWorker, "hand-off for {} waiting: holds={} handoffs={}", pick->job.company,
                holds, handoffs);
    }
    return;
  }
  env.state->lock()->handoff.waiting_for_browser.erase(pick->pick_id);
  auto filled = fill_pick(*run, *pick, std::nullopt);
  if (!filled) {
    log::warn(log::target::kWorker, "hold failed: {}", filled.error());
    env.state->lock()->handoff.fill.reset();
  }
}

void handoff_runner(const RunnerEnv& env, const core::TimerWins& timer_wins) {
  auto& state = env.guarded();
  const auto wake = state.read()->handoff.wake;
  const auto inputs = state.watch(handoff_runner_inputs);
  while (true) {
    // Taken before the state is read: a change that lands between the read and the wait is then
    // newer than `seen` and ends the wait at once.
    const auto seen = inputs.changes().generation();
    if (looks_due(handoff_runner_inputs(*state.read()))) {
      core::sleep_or_wake(env.clock(), kHandoffRunnerPeriod, *wake, timer_wins, env.stop);
    } else {
      if (inputs.changes().wait_until(env.clock(), core::kNoDeadline, seen, env.stop) ==
          core::ChangeSignal::Wake::Stopped) {
        return;
      }
      // The change that brought a hand-off pick also left a wake-up for this look.
      (void)wake->try_take();
    }
    if (env.stop.stop_requested() || state.read()->run.shutting_down) return;
    handoff_runner_pass(env);
  }
}

}  // namespace ombrel::worker
