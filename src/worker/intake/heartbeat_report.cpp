#include "worker/intake/heartbeat_report.hpp"

#include "core/saturating.hpp"

namespace ombrel::worker {

namespace {

std::uint32_t count32(std::size_t count) { return core::clamp_to<std::uint32_t>(core::widen(count)); }

api::RunState run_state(const WorkerState& state) {
  if (state.paused) return api::RunState::Paused;
  if (state.stage >= WorkStage::Filling || state.handoff_fill) return api::RunState::Filling;
  if (state.last_error_code) return api::RunState::Error;
  return api::RunState::Idle;
}

}  // namespace

HeartbeatReport heartbeat_report(const WorkerState& state) {
  return HeartbeatReport{run_state(state), count32(state.queue.size()), count32(state.held.size()),
                         state.last_error_code};
}

}  // namespace ombrel::worker
