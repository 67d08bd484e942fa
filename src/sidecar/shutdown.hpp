// Stopping every engine at the application's end: the fixed "shutdown" line to each, then a kill for
// those still running when the grace time is over.
#pragma once

#include <chrono>

#include "sidecar/pool.hpp"

namespace ombrel::sidecar {

inline constexpr std::chrono::seconds kShutdownLockWait{2};
inline constexpr std::chrono::seconds kShutdownGrace{6};

// Locks the pool for at most `lock_wait` (on the pool's clock); writes the shutdown line to every engine in
// a slot, marks lent slots killed (their engines die when they come back), and takes the engines out. The
// lock is released, then each engine has until `grace` has passed to exit before it is killed. False when
// the pool could not be locked in time (nothing was sent).
bool shutdown_engines(const SharedPool& pool, std::chrono::milliseconds lock_wait = kShutdownLockWait,
                      std::chrono::milliseconds grace = kShutdownGrace);

}  // namespace ombrel::sidecar
