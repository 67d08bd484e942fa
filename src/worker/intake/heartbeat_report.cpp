/*
 * Condenses the worker state into the few values a heartbeat sends, as copies that stay usable
 * after the lock is released.
 */
#include "worker/intake/heartbeat_report.hpp"

#include "core/saturating.hpp"

namespace ombrel::worker {

namespace {

// Clamped, not truncated: 5,000,000,000 becomes 4,294,967,295 rather than 705,032,704.
std::uint32_t count32(std::size_t count) { return core::clamp_to<std::uint32_t>(core::widen(count)); }

api::RunState run_state(const WorkerState& state) {
  if (state.run.paused) return api::RunState::Paused;
  // Relies on the enumerators' order: every stage from Filling on counts as busy.
  if (state.run.stage >= WorkStage::Filling || state.handoff.fill) return api::RunState::Filling;
  if (state.run.last_error_code) return api::RunState::Error;
  return api::RunState::Idle;
}

}  // namespace

HeartbeatReport heartbeat_report(const WorkerState& state) {
  return HeartbeatReport{run_state(state), count32(state.jobs.queue.size()), count32(state.jobs.held.size()),
                         state.run.last_error_code};
}

}  // namespace ombrel::worker
