// What a heartbeat tells the backend about this computer, read from the worker state under its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/heartbeat.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

struct HeartbeatReport {
  api::RunState state = api::RunState::Idle;
  std::uint32_t queue_depth = 0;
  std::uint32_t held_count = 0;
  std::optional<std::string> error_code;

  bool operator==(const HeartbeatReport&) const = default;
};

// Paused wins over busy, busy (a fill, a submit, a code entry or a hand-off card) over a last error.
HeartbeatReport heartbeat_report(const WorkerState& state);

}  // namespace ombrel::worker
