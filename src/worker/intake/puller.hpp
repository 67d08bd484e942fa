// The queue puller: the long-lived task that brings work onto this computer. It long-polls the account's
// queue with the room this computer has, appends the picks of each answer to the pick queue, and uses
// every answer to keep the rest of the worker in step with the account: the offline flag and the outage
// and server-hiccup notices, the clock offset, the résumé kit and its transfers, workshop tasks, the
// lockbox pull and the lock key.
//
//   queue_puller(state, start, scripts, stop)   the loop; runs until stopped
//   pull_capacity(state)                        the room sent with a pull
//   apply_pull(state, work, answer, sent, ...)  a successful answer, in one critical section
//   after_failed_pull(work, error)              the failure table; gives the error wait
//   error_wait(state, clock, wait, stop)        the error wait, which the panel's retry_now cuts short
//
// The puller never looks on a timer of its own: unpaired or paused it waits for the change that lets it
// pull, and a long poll or an error wait ends as soon as there is a reason (an answer, retry_now, the
// stop). Each pull is work of the pairing it is sent for (worker/state/paired_work.hpp): it ends when
// that pairing ends (an unpair, a new token), and its answer, success or failure, passes the work's gate:
// it belongs to a pairing the worker no longer has. The tasks it starts are handed the same work. What
// it keeps from pull to pull about a pairing begins anew with the next, so every pairing's first pull
// asks the server not to wait.
//
// A pick the backend handed out but that this computer neither queued nor acknowledged is not lost: the
// backend leases every pick it hands out and puts it back into the queue when the lease runs out. So the
// puller drops the picks it cannot take, and the picks of an answer that does not read are lost the same
// way.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "api/api_error.hpp"
#include "api/queue.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/guarded.hpp"
#include "core/runtime/sleep_or_wake.hpp"
#include "core/runtime/wake_signal.hpp"
#include "worker/intake/side_tasks.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// The room sent with a pull is at most this many picks, whatever `max_holds` says.
inline constexpr std::uint32_t kMaxPullCapacity = 5;
// How long the server may hold a long poll.
inline constexpr std::uint32_t kLongPollSeconds = 25;
// With no room left, the pause between answers (a hand-off request ends it early).
inline constexpr std::chrono::seconds kFullPause{1};
inline constexpr std::chrono::seconds kPullErrorWait{20};
// A busy pull lease right after start (another pull of this device still holds it) clears quickly.
inline constexpr std::chrono::seconds kBusyLeaseWait{2};
inline constexpr std::chrono::seconds kBusyLeaseWindow{40};
// An unbroken run of server failures this long is worth a notice.
inline constexpr std::chrono::seconds kHiccupNoticeAfter{60};
// A hand-off that ended this long ago no longer keeps its pick from being queued again.
inline constexpr std::chrono::seconds kHandoffReturnAfter{120};
inline constexpr std::int64_t kLockboxPrevPruneSeconds = 3600;

// What the puller keeps between pulls about the pairing it pulls for; each pairing begins with a fresh one
// (worker/state/pairing_memory.hpp).
struct PairingPulls {
  // Until a pull of the pairing succeeds, pulls ask the server not to wait.
  bool first_pull = true;
  // The pause after a full pull was ended by a wake-up: the next pull asks the server not to wait.
  bool woken = false;
};

// The puller's own memory between pulls that no pairing owns.
struct PullerMemory {
  // Unix seconds of the last lockbox_prev.json prune started (one puller per process).
  std::int64_t last_prune_unix = 0;
};

// What was sent with the pull an answer belongs to.
struct SentPull {
  std::uint32_t max_wait_seconds = 0;
  std::uint32_t capacity = 0;
  core::MonoTime sent_at{};

  // No room: only hand-off picks are queued.
  bool full() const { return capacity == 0; }
};

// min(max_holds, 5) less the queued, held and refill-waiting picks; 0 at or past the bound.
std::uint32_t pull_capacity(const WorkerState& state);

// Applies a successful answer, with the worker-state lock held for the whole of it, in this order: back
// online, server hiccup ended, first pull done, clock offset, résumé-needed flag, résumé kit and its
// transfers, hand-off memory pruned, picks queued, hand-off runner woken, workshop tasks, the hourly
// lockbox_prev.json prune, the lockbox pull and the lock key. The tasks it starts take the lock later.
// The tasks get `work`, the pull's. Returns whether it changed the state: an empty answer to a worker
// already in step, whose server clock moved less than a second (the round trip's own jitter), changes
// nothing a task or the panel acts on.
bool apply_pull(WorkerState& state, const PairedWork& work, api::PullResponse answer, const SentPull& sent,
                PullerMemory& memory, const SideTaskStarter& start, const WorkshopScripts& scripts);

// Records a failed pull of `work` as its kind asks (through the work's gate) and gives the wait before
// the next one. A rejected device token is re-verified to the end first (the work's stop ends its wait).
// Takes the worker-state lock itself, never across the re-check.
core::Duration after_failed_pull(const PairedWork& work, const api::ApiError& error);

// Waits out the error wait; a `pull_now` set by the panel, before or during it, is taken and ends it at
// once. False when stopped.
bool error_wait(core::Guarded<WorkerState>& state, const core::Clock& clock, core::Duration wait,
                const std::stop_token& stop);

// The loop. The worker-state lock is never held across a pull, a sleep or the token re-check.
void queue_puller(core::Guarded<WorkerState>& state, const SideTaskStarter& start,
                  const WorkshopScripts& scripts, const std::stop_token& stop,
                  core::TimerWins timer_wins = core::fair_coin());

}  // namespace ombrel::worker
