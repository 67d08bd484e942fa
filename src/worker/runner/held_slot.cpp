/*
 * Lends a held pick's engine by comparing the slot's holder with the pick id on both sides of a
 * wait that may be long. The pool lock is taken afresh for each check and is not kept while
 * waiting for the loan, so the first answer can be out of date by the time the loan arrives.
 */
#include "worker/runner/held_slot.hpp"

#include <fmt/format.h>

#include <utility>

namespace ombrel::worker {
namespace {

bool tagged(const sidecar::SidecarPool::Lock& locked, const HeldPick& held) {
  // The range check must come first, so that a slot number past the pool's end is never looked up.
  return held.slot < locked.slot_count() && locked.slot(held.slot).holder() == held.pick.pick_id;
}

HeldSlotError reassigned(std::size_t slot) {
  return {HeldSlotLoss::Reassigned, fmt::format("sidecar slot {} no longer holds this pick", slot)};
}

}  // namespace

bool slot_holds(const RunnerEnv& env, const HeldPick& held) { return tagged(env.pool->lock(), held); }

std::expected<sidecar::SidecarLoan, HeldSlotError> borrow_held_slot(const RunnerEnv& env,
                                                                    const HeldPick& held) {
  if (!slot_holds(env, held)) return std::unexpected(reassigned(held.slot));
  auto loan = sidecar::acquire_slot(env.pool, held.slot);
  if (!loan) {
    return std::unexpected(
        HeldSlotError{HeldSlotLoss::Gone, fmt::format("sidecar slot {} is gone", held.slot)});
  }
  // While it was lent elsewhere, the slot may have been given up and taken by another pick.
  if (!slot_holds(env, held)) return std::unexpected(reassigned(held.slot));
  return std::move(*loan);
}

}  // namespace ombrel::worker
