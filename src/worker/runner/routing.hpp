// What a run becomes once the engine has answered a fill: an engine failure is cleaned up (and parked),
// a hand-off recorded, a park filed (or, the first time the person closed the window, the pick sent back
// to the front of the queue), an auto-mode pick submitted at once and receipted, a held form turned into
// a server hold, and anything else receipted. Every ending that keeps no browser open frees the slot.
#pragma once

#include <cstddef>
#include <cstdint>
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

// How a fill went, as far as the refill of an open hold must know: a refill that did not start waits, one
// whose engine run failed is tried again later (and given up after a few), and one whose run ended is over
// whatever the backend answered, so a receipt or a submit is never repeated.
enum class FillEnd : std::uint8_t {
  NotStarted,  // no browser took it: no free slot, an engine that would not start, or the task stopped
  Failed,      // the engine run failed, or the slot lost its engine before the run or the submit
  Again,       // the person closed its browser window for the first time: it is to run again
  Ended,       // held, receipted, parked, handed off, dropped, or an auto-mode submit was sent
};

struct FillReport {
  FillEnd end = FillEnd::Ended;
  // The fill's result: success, or the failure text the task that started the fill logs.
  std::expected<void, std::string> result;
};

struct RunToRoute {
  records::PullPick pick;
  std::optional<RefillEntry> refill;
  std::size_t slot = 0;
  RunAnswer answer;
  // The backend context the fill gave the engine, passed again to an auto-mode submit.
  std::optional<sidecar::SidecarLlm> llm;
};

// A run whose browser window the person closed (lock held): the first time it is to run again (true),
// a new fill from the front of the queue, a refill from its own entry (`requeue` false: the pick has a
// server hold already and must not be opened anew); after that only the row is written and the caller
// parks it (false).
bool note_window_closed(WorkerState& state, const records::PullPick& pick, core::MonoTime now, bool requeue);

FillReport route_outcome(const RunnerEnv& env, const RunToRoute& run);

}  // namespace ombrel::worker
