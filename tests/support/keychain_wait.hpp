// How long a keychain in a test waits for its store's answer.
#pragma once

#include <chrono>

#include "core/runtime/clock.hpp"
#include "keychain/keychain.hpp"

namespace ombrel::testing {

// The worker's own limit on a manual clock, where the test decides when it passes. On the real clock a
// minute: the stores answer at once, but a busy machine may bring the answer after the worker's limit, and
// a test that judges the answer would see a time-out instead.
inline core::Duration keychain_wait(const core::Clock& clock) {
  return &clock == &core::real_clock() ? core::Duration(std::chrono::minutes(1)) : keychain::kWaitLimit;
}

}  // namespace ombrel::testing
