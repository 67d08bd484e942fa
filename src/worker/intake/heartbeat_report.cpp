#include "worker/intake/heartbeat_report.hpp"

#include <algorithm>
#include <limits>

namespace ombrel::worker {

namespace {

std::uint32_t count32(std::size_t count) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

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
