// The engines' part of the orderly shutdown: each is told to quit, and those still running at the shared
// deadline are killed.
#pragma once

#include <span>

#include "app/timings.hpp"
#include "core/process/child.hpp"
#include "core/runtime/clock.hpp"
#include "sidecar/pool.hpp"

namespace ombrel::app {

// One engine process taken out of its slot: its child and the writing end of its standard input.
struct ClosingEngine {
  core::Child* child = nullptr;
  core::PipeWriter* input = nullptr;
};

// Writes the engine protocol's shutdown line to the engine, giving the write at most `write_limit` and never
// past `deadline`. A failed, empty or late write ends the attempt silently.
void send_shutdown_line(const ClosingEngine& engine, const core::Clock& clock, core::MonoTime deadline,
                        core::Duration write_limit);

// Waits for each engine in order to exit, all against the one deadline. One still running at the deadline
// is logged, killed and waited for at most `kill_wait` more; after the deadline every later one still
// running is killed at once the same way.
void wait_or_kill(std::span<const ClosingEngine> engines, const core::Clock& clock, core::MonoTime deadline,
                  core::Duration kill_wait);

// The engines' whole part, with the pool's lock held: lent slots are marked killed (their engines die when
// their loans come back), every idle engine is taken out of its slot and told to quit, tags are cleared,
// and the engines are waited for against one deadline.
void close_engines(sidecar::SidecarPool::Lock& pool, const core::Clock& clock, const Timings& timings);

}  // namespace ombrel::app
