// What a run becomes once the engine has answered a fill: an engine failure is cleaned up (and parked),
// a hand-off recorded, a park filed (or, the first time the person closed the window, the pick sent back
// to the front of the queue), an auto-mode pick submitted at once and receipted, a held form turned into
// a server hold, and anything else receipted. Every ending that keeps no browser open frees the slot.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "records/pick.hpp"
#include "sidecar/outcome.hpp"
#include "sidecar/request.hpp"
#include "worker/runner/runner_env.hpp"
#include "worker/state/runner_records.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// The engine's answer to a fill: its outcome, or the failure text of the call.
using RunAnswer = std::expected<sidecar::RunOutcome, std::string>;

struct RunToRoute {
  records::PullPick pick;
  std::optional<RefillEntry> refill;
  std::size_t slot = 0;
  RunAnswer answer;
  // The backend context the fill gave the engine, passed again to an auto-mode submit.
  std::optional<sidecar::SidecarLlm> llm;
};

// A run whose browser window the person closed (lock held): the first time the pick goes back to the
// front of the queue (true); after that only the row is written and the caller parks it (false).
bool note_window_closed(WorkerState& state, const records::PullPick& pick, core::MonoTime now);

// The fill's result: success, or the failure text the task that started the fill logs.
std::expected<void, std::string> route_outcome(const RunnerEnv& env, const RunToRoute& run);

}  // namespace ombrel::worker
