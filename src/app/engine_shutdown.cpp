#include "app/engine_shutdown.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "core/log/log.hpp"
#include "sidecar/commands.hpp"

namespace ombrel::app {
namespace {

std::chrono::milliseconds until(const core::Clock& clock, core::MonoTime deadline) {
  const auto now = clock.now();
  if (deadline <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

bool has_exited(core::Child& child, std::chrono::milliseconds wait) {
  const auto status = child.wait_for(wait);
  // A wait error means there is nothing left to wait for.
  return !status || status->has_value();
}

// The deadline is the clock's: the wait looks at the clock again this often, so a clock that a test moves
// decides when the deadline has passed.
constexpr std::chrono::milliseconds kClockLook{100};

// Whether the child exits by the deadline; past it, one last look without a wait.
bool exits_by(core::Child& child, const core::Clock& clock, core::MonoTime deadline) {
  for (;;) {
    const auto left = until(clock, deadline);
    if (has_exited(child, std::min(left, kClockLook))) return true;
    if (left.count() == 0) return false;
  }
}

}  // namespace

void send_shutdown_line(const ClosingEngine& engine, const core::Clock& clock, core::MonoTime deadline,
                        core::Duration write_limit) {
  if (engine.input == nullptr || !engine.input->valid()) return;
  const auto limit =
      std::min(std::chrono::ceil<std::chrono::milliseconds>(write_limit), until(clock, deadline));
  (void)engine.input->write_all(sidecar::kShutdownLine, limit);
}

void wait_or_kill(std::span<const ClosingEngine> engines, const core::Clock& clock, core::MonoTime deadline,
                  core::Duration kill_wait) {
  for (const auto& engine : engines) {
    if (engine.child == nullptr || !engine.child->valid()) continue;
    if (exits_by(*engine.child, clock, deadline)) continue;
    log::warn(log::target::kSidecar, "a sidecar did not exit by the shutdown deadline; killing it");
    engine.child->kill();
    (void)has_exited(*engine.child, std::chrono::ceil<std::chrono::milliseconds>(kill_wait));
  }
}

void close_engines(sidecar::SidecarPool::Lock& pool, const core::Clock& clock, const Timings& timings) {
  const auto deadline = clock.deadline_after(timings.engine_exit_wait);
  const std::vector<std::unique_ptr<sidecar::SidecarProcess>> engines = pool.take_all();
  std::vector<ClosingEngine> closing;
  for (const auto& process : engines) {
    closing.push_back({&process->child(), &process->stdin_writer()});
    send_shutdown_line(closing.back(), clock, deadline, timings.shutdown_line_write);
  }
  wait_or_kill(closing, clock, deadline, timings.engine_kill_wait);
}

}  // namespace ombrel::app
