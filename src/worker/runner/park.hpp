// Parking a pick: the worker cannot go on with it without the person. The backend (worker-hold/park)
// learns the reason and the open question; once it has taken the park, this computer keeps the run's
// snapshots under shots/last-parked, remembers a Workday account wall in lockbox_walls.json, drops every
// local trace of the pick (held pick and its browser, refills, queue entries) and writes the today row.
//
//   auto parked = worker::park_pick(env, worker::ParkRequest{pick, *outcome.park});
//   if (!parked) log::warn(..., "{}", parked.error());     // "park refused: E_UNREACHABLE"
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "records/park.hpp"
#include "records/pick.hpp"
#include "worker/runner/park_reason.hpp"
#include "worker/runner/runner_env.hpp"
#include "worker/state/runner_records.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// What every caller hands to the park: the pick and why it stopped (sent as api::park_hold's body says).
struct ParkRequest {
  records::PullPick pick;
  records::ParkInfo park;
};

// The today row of a park: its text (with the company) and mark.
std::pair<std::string, LogMark> park_row(const ParkRequest& request);

// Parks the pick: success, or "park refused: {code}" with nothing changed here.
std::expected<void, std::string> park_pick(const RunnerEnv& env, const ParkRequest& request);

// The local side of a taken park (lock held): the pick leaves `held`, the refills and the queue, and its
// today row is written. The held pick it dropped, whose cache entry and browser the caller gives up.
std::optional<HeldPick> drop_parked_pick(WorkerState& state, const ParkRequest& request);

// A park this computer files on its own (no résumé, a locked account, a stopped engine, a window closed
// twice): the reason in words, no question, and an empty list of choices.
ParkRequest own_park(const records::PullPick& pick, std::string_view park_reason, std::string blocked_reason);

// Parks the pick as "engine_error" with the text as blocked reason; a failure logs "could not park {}
// after it stopped: {}". Whether the pick was parked.
bool park_engine_error(const RunnerEnv& env, const records::PullPick& pick, std::string_view text);

}  // namespace ombrel::worker
