// The ack task: acknowledges the picks waiting in the pick queue once they have waited the idle time, and
// drops the entries the backend says it no longer holds for this computer. Picks in hand-off mode are
// never acknowledged or dropped here. A pick not acknowledged goes back to the account's queue when its
// lease runs out, so a failed ack only means a later one.
//
//   ack_task(state, stop)            the loop; runs until stopped
//   ack_idle_seconds(text)           the idle time from OMBREL_ACK_IDLE_SECS, read on every pass
//   picks_due_for_ack(state, idle)   what one pass sends
//   apply_ack(state, answer)         the answer, applied by pick id to whatever the queue holds then
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/queue.hpp"
#include "core/runtime/guarded.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

inline constexpr std::string_view kAckIdleVariable = "OMBREL_ACK_IDLE_SECS";
inline constexpr std::uint64_t kDefaultAckIdleSeconds = 60;
// Passes are at least this far apart, the first this long after the start.
inline constexpr std::chrono::seconds kAckPass{2};

// An optional "+" and decimal digits that fit 64 bits; anything else (none, not UTF-8, empty, a sign
// alone, a minus, a space, a value too large) gives 60.
std::uint64_t ack_idle_seconds(std::optional<std::string_view> text);
// The same for the variable as the environment holds it now.
std::uint64_t ack_idle_seconds_from_environment();

// In queue order, the ids of entries not in hand-off mode, not acknowledged, that have waited at least the
// idle time in whole seconds (an entry pulled in the future has waited 0).
std::vector<std::string> picks_due_for_ack(const WorkerState& state, std::uint64_t idle_seconds);

// What the task acts on: how many queued picks wait for an ack, and since when the oldest of them waits.
// A write that leaves both as they were does not wake the task.
struct AckInputs {
  std::size_t waiting = 0;
  core::MonoTime oldest = core::kNoDeadline;
  bool operator==(const AckInputs&) const = default;
};
AckInputs ack_inputs(const WorkerState& state);

// When the first entry waiting for an ack is due (the pass asks when none is due yet); none when no entry
// waits for one.
std::optional<core::MonoTime> next_ack_due(const WorkerState& state, std::uint64_t idle_seconds);

// Marks the acknowledged entries (the first of each id) and removes every entry the backend no longer
// holds, unless it is in hand-off mode. Worker-state lock held.
void apply_ack(WorkerState& state, const api::AckResponse& answer);

// One pass after another, at least 2 s apart. Between passes it waits for its inputs to change or the next
// entry to fall due, so an empty queue costs no wake-ups. The lock is never held across the call, which
// `stop` ends with its waits.
void ack_task(core::Guarded<WorkerState>& state, const std::stop_token& stop);

}  // namespace ombrel::worker
