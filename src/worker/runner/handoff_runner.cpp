#include "worker/runner/handoff_runner.hpp"

#include <algorithm>
#include <optional>

#include "core/log/log.hpp"
#include "worker/runner/fill.hpp"
#include "worker/runner/handoff.hpp"

namespace ombrel::worker {

void handoff_runner_pass(const RunnerEnv& env) {
  watch_handoffs(env);
  std::optional<records::PullPick> pick;
  {
    const auto view = env.state->read();
    if (view->run.paused || !view->api.device_token || view->run.offline) return;
    const auto queued = std::find_if(view->jobs.queue.begin(), view->jobs.queue.end(),
                                     [](const QueuedPick& entry) { return entry.pick.is_handoff(); });
    if (queued == view->jobs.queue.end()) return;
    pick = queued->pick;
  }
  const bool free = env.pool->lock().choose_slot(true).has_value();
  if (!free) {
    bool first_wait = false;
    std::size_t holds = 0;
    std::size_t handoffs = 0;
    {
      auto state = env.state->lock();
      first_wait = state->handoff.waiting_for_browser.insert(pick->pick_id).second;
      holds = state->jobs.held.size();
      handoffs = state->handoff.handoffs.size();
    }
    if (first_wait && log::enabled(log::Level::Info, log::target::kWorker)) {
      log::info(log::target::kWorker, "hand-off for {} waiting: holds={} handoffs={}", pick->job.company,
                holds, handoffs);
    }
    return;
  }
  env.state->lock()->handoff.waiting_for_browser.erase(pick->pick_id);
  auto filled = fill_pick(env, *pick, std::nullopt);
  if (!filled) {
    log::warn(log::target::kWorker, "hold failed: {}", filled.error());
    env.state->lock()->handoff.handoff_fill.reset();
  }
}

void handoff_runner(const RunnerEnv& env, const TimerWins& timer_wins) {
  const auto wake = env.state->read()->handoff.handoff_wake;
  while (true) {
    sleep_or_wake(*env.clock, kHandoffRunnerPeriod, *wake, timer_wins, env.stop);
    if (env.stop.stop_requested() || env.state->read()->run.shutting_down) return;
    handoff_runner_pass(env);
  }
}

}  // namespace ombrel::worker
