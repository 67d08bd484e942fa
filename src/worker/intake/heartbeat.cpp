/*
 * Runs one beat after another, each as work of the pairing it was begun in. A cycle copies its
 * report under the state lock, calls the server without it, and applies the answer under it again.
 * Refills asked for by the answer are only collected there and recovered afterwards, since a
 * recovery takes the lock itself and may wait on the server.
 */
#include "worker/intake/heartbeat.hpp"

#include "core/log/log.hpp"
#include "worker/intake/heartbeat_report.hpp"
#include "worker/intake/outage.hpp"
#include "worker/intake/outside_ids.hpp"
#include "worker/intake/token_recheck.hpp"

namespace ombrel::worker {

std::vector<ExpiredHoldReport> apply_heartbeat_commands(WorkerState& state,
                                                        const std::vector<api::WorkerCommand>& commands) {
  std::vector<ExpiredHoldReport> refills;
  for (const auto& command : commands) {
    if (command.type == "refill_hold" && command.hold_id && command.pick_id) {
      if (!admit_hold_report(*command.hold_id, *command.pick_id)) continue;
      // A missing count becomes 0, which is below the recovery limit, so the hold is still
      // recovered.
      refills.push_back({*command.hold_id, *command.pick_id, command.refill_count.value_or(0)});
    } else if (command.type == "set_paused" && command.paused) {
      // Compared before the assignment below, or no change would ever be logged.
      if (state.run.paused != *command.paused)
        log::info(log::target::kWorker, "server set paused={}", *command.paused);
      state.run.paused = *command.paused;
    }
  }
  return refills;
}

void heartbeat_cycle(const PairedWork& work) {
  if (!work.paired()) return;
  HeartbeatReport report;
  std::filesystem::path data_dir;
  work.read([&](const WorkerState& s) {
    report = heartbeat_report(s);
    data_dir = s.data_dir;
  });
  // Its retries end with its pairing: nothing more is sent for a pairing that ended.
  auto asked = work.call([&](const api::ApiClient& client) {
    return api::heartbeat(client, report.state, report.queue_depth, report.held_count,
                          std::move(report.error_code), data_dir);
  });
  if (!asked.ran()) return;
  auto& answer = *asked;
  if (answer) {
    std::vector<ExpiredHoldReport> refills;
    // A beat that finds the worker online with no outage and brings no command writes nothing.
    work.update([&](WorkerState& s) {
      if (!s.run.offline && !s.intake.outage_since && answer->commands.empty()) return false;
      s.run.offline = false;
      network_outage_end(s);
      refills = apply_heartbeat_commands(s, answer->commands);
      return true;
    });
    for (const auto& refill : refills) recover_expired_hold(work, refill);
    return;
  }
  // Only a rejected token and an unreachable server are acted on; after other errors the offline
  // flag keeps its value and the next beat tries again.
  const api::ApiError& error = answer.error();
  if (error.is_coded() && error.code() == api::kDeviceTokenInvalid) {
    reverify_device_token(work, "worker-heartbeat");
  } else if (error.kind() == api::ApiError::Kind::Unreachable) {
    work.apply([](WorkerState& s) {
      s.run.offline = true;
      network_outage_start(s);
    });
  }
}

void heartbeat_task(core::Guarded<WorkerState>& state, const std::stop_token& stop,
                    const SettingsPullStarter& start_pull) {
  const core::Clock& clock = *state.read()->clock;
  const auto paired =
      state.watch([](const WorkerState& s) { return static_cast<bool>(s.api.device_token()); });
  if (const PairedWork work = PairedWork::begin(state, "pull_config", stop); work.paired()) start_pull(work);
  while (!stop.stop_requested()) {
    // Read before the pairing is looked at: a pairing that begins between the look and the wait
    // changes the generation and ends the wait at once. Read later, it could be missed, and this
    // wait has no deadline.
    const auto seen = paired.changes().generation();
    const PairedWork work = PairedWork::begin(state, "worker-heartbeat", stop);
    if (!work.paired()) {
      if (paired.changes().wait_until(clock, core::kNoDeadline, seen, stop) ==
          core::ChangeSignal::Wake::Stopped) {
        return;
      }
      continue;
    }
    heartbeat_cycle(work);
    // The wait ends with the pairing the beat was sent for too: a pairing that follows beats at once.
    clock.sleep_for(kHeartbeatPeriod, work.client().stop);
  }
}

}  // namespace ombrel::worker
