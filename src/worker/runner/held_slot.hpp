// The engine that keeps a held pick's page, borrowed only from a slot that still holds that pick: a slot
// whose tag went (its page was given up, its engine killed) may already serve another pick, and a
// command meant for this pick must never reach that one's browser.
//
//   auto loan = borrow_held_slot(env, held);
//   if (!loan) { if (loan.error().loss == HeldSlotLoss::Gone) kill_run_slot(env, held.slot); ... }
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "sidecar/pool.hpp"
#include "worker/runner/runner_env.hpp"
#include "worker/state/runner_records.hpp"

namespace ombrel::worker {

enum class HeldSlotLoss : std::uint8_t {
  // The slot is still the pick's but has no engine to lend: "sidecar slot {} is gone".
  Gone,
  // The slot no longer carries the pick's tag: "sidecar slot {} no longer holds this pick". The slot is
  // someone else's now and is left alone.
  Reassigned,
};

struct HeldSlotError {
  HeldSlotLoss loss;
  std::string message;
};

// Waits while the slot is lent elsewhere; the tag is checked before the wait and again once lent.
std::expected<sidecar::SidecarLoan, HeldSlotError> borrow_held_slot(const RunnerEnv& env,
                                                                    const HeldPick& held);

// Whether the held pick's slot still carries its tag.
bool slot_holds(const RunnerEnv& env, const HeldPick& held);

}  // namespace ombrel::worker
