// The hold runner: the task that drives the job runner. Its passes run at least 2 s apart (from the end of
// one to the start of the next); a pass always looks at the hand-off browsers and otherwise does at most
// one piece of work on the engine or the backend, the first of, in order:
//
//   1. give up the browser of one ended hold (the finishing queue)           always
//   2. look at the hand-off browsers (never the pass's one action)           always
//   -- paused, unpaired or offline: the pass ends here --
//   3. file one kept receipt that is due
//   4. enter one relayed code;  5. apply one set of relayed edits
//   6. act on the first "approved" or "skipped" decision (asked without waiting)
//   7. close the browser of one hold whose review window ran out
//   8. start one refill that is due, when a browser is free
//   9. start one new fill, at the account's pace, outside quiet hours, résumé breaker permitting
//
// No refill or new fill starts before the account's settings of the pairing are known (applied from
// the first answer to their pull): until then the account may have paused the worker or be in its quiet
// hours, and the picks wait.
//
// A refill stays queued until a run of it ends in a hold, a receipt, a park or a hand-off. A refill that
// could not start (no free browser, an engine that would not start) waits and is never given up for it;
// one whose engine run fails is tried again only after a growing pause, and given up after a few such
// runs as an expired hold is ("Timed out · {}"); while it pauses, new fills go on. A decision to approve
// a hold that waits at a code wall is never submitted again.
//
// Between passes the task waits for a change of the worker state when nothing is open or due, so an idle
// worker costs nothing; while holds or hand-offs are open it looks every 2 s. Work that waits for a time
// (the pace, a refill's pause, the end of quiet hours) is looked at then; work that waits for a free
// browser or a résumé, at the change that brings it, or when quiet hours begin or end if that puts a pick
// first whose résumé may be here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "worker/runner/runner_env.hpp"
#include "worker/state/runner_records.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

inline constexpr std::chrono::seconds kHoldRunnerGap{2};
// The most refills of one hold (for the log lines; the server decides when a hold is refilled).
inline constexpr std::int64_t kMaxRefills = 2;
// A refill is given up after this many engine runs of it that failed.
inline constexpr std::uint32_t kRefillRunLimit = 3;
// The pause after the first failed refill run; it doubles with each further one. A refill that could not
// start looks again after the first pause.
inline constexpr std::chrono::seconds kRefillFirstPause{60};
// Quiet hours begin and end by the wall clock, which a wait on the monotonic clock does not follow across
// a suspend or a change of the clock: a runner waiting for either looks again at least this often.
inline constexpr std::chrono::minutes kLongestQuietWait{5};

// The operations of the submit and of the reviewer edits that the runner calls.
struct HoldRunnerOps {
  // Submits the approved hold of the pick; a failure text is logged "finishing {} failed: {}".
  std::function<std::expected<void, std::string>(const RunnerEnv&, const std::string& pick_id)>
      submit_approved;
  std::function<void(const RunnerEnv&, const PendingEdits&)> apply_reviewer_edits;
};

// What one pass did.
enum class PassResult : std::uint8_t {
  Acted,        // one piece of work was done (or tried): look again after the gap
  Idle,         // nothing to do now
  ShuttingDown  // the task ends
};

// What an idle runner waits on: every input of its choice between looking again after the gap, at the
// next due time, or at the next change. A write that leaves all of it as it was (a heartbeat, a pull that
// brought nothing) does not wake the task; one that gives a pass something to do does.
struct HoldRunnerInputs {
  bool shutting_down = false;
  bool gated = false;           // paused, unpaired or offline
  bool settings_known = false;  // the account's settings of this pairing were applied
  bool finishing = false;
  bool handoffs = false;
  bool held = false;
  bool relayed = false;  // codes or edits relayed from the phone
  std::optional<core::MonoTime> receipt_due;
  std::size_t refills = 0;
  core::MonoTime refill_due = core::kNoDeadline;
  bool fill_waits = false;  // a pick not in hand-off mode is queued
  core::MonoTime next_fill_at{};
  std::uint64_t fill_rules = 0;  // the quiet hours and hold windows changed
  // While the résumé breaker holds new fills back, what lets one go: a résumé of the kit on disk, or the
  // first fill pick's own. The folder is not looked at here (that would hash files under the lock): every
  // file the worker puts there moves `resumes.files_placed` on, and a transfer ends after its file is in.
  bool breaker_tripped = false;
  // Digests of the first fill pick, in and out of quiet hours, with the résumés it names; of the kit's.
  std::uint64_t first_picks = 0;
  std::uint64_t resume_kit = 0;
  std::uint64_t resume_files = 0;
  std::size_t resume_transfers = 0;
  bool operator==(const HoldRunnerInputs&) const = default;
};
HoldRunnerInputs hold_runner_inputs(const WorkerState& state);

// One pass as described above.
PassResult hold_runner_pass(const RunnerEnv& env, const HoldRunnerOps& ops);

// The pause before a refill is tried again after `failed_runs` engine runs of it that failed.
core::Duration refill_pause(std::uint32_t failed_runs);

// The new-fill pace: whole seconds between new fills at `per_hour` fills an hour (0 counts as 1).
std::chrono::seconds pace_interval(std::uint32_t per_hour);

// The task body; returns when the worker state is shutting down or `env.stop` is requested.
void hold_runner(const RunnerEnv& env, const HoldRunnerOps& ops);

}  // namespace ombrel::worker
