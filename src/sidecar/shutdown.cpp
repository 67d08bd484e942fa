/*
 * Works in two phases. Under the pool lock, each engine found in a slot is sent the shutdown line
 * and moved out; with the lock released, the engines are then waited for in turn against one
 * shared deadline.
 */
#include "sidecar/shutdown.hpp"

#include <vector>

#include "core/log/log.hpp"
#include "sidecar/commands.hpp"

namespace ombrel::sidecar {

bool shutdown_engines(const SharedPool& pool, std::chrono::milliseconds lock_wait,
                      std::chrono::milliseconds grace) {
  const core::Clock& clock = core::real_clock();
  std::vector<std::unique_ptr<SidecarProcess>> engines;
  {
    auto guard = pool->try_lock_for(clock, lock_wait);
    if (!guard) {
      log::warn(log::target::kSidecar, "could not lock the sidecar pool to stop the engines");
      return false;
    }
    SidecarPool& value = **guard;
    for (auto& slot : value.slots) {
      if (slot.busy) slot.killed = true;
      if (!slot.process) continue;
      // A full pipe must not hold up the shutdown: the write has a short deadline of its own.
      (void)slot.process->stdin_writer().write_all(kShutdownLine, std::chrono::milliseconds(500));
      engines.push_back(std::move(slot.process));
    }
    refresh_free_flag(value);
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (auto& engine : engines) {
    // The grace is shared, not given anew: with 6 s, a first engine that takes 4 s leaves 2 s for
    // the next. Rounding up keeps a last fraction of a millisecond, and the clamp turns a deadline
    // already passed into a zero wait.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    (void)engine->child().wait_for(std::max(left, std::chrono::milliseconds(0)));
  }
  engines.clear();  // kills what still runs
  return true;
}

}  // namespace ombrel::sidecar
