// Runs a helper script to its end and collects what it printed, within bounds: a time limit, a cap on
// each output stream, and a stop request. Nothing the child does can hold the caller past its limit or
// grow the caller's memory past the caps.
//
//   auto ran = core::run_and_collect(std::move(command), {.timeout = 3min, .max_stdout = 8 << 20}, stop);
//   if (!ran) log::warn(target, "could not run it: {}", ran.error().message);
//
// Standard input comes from the null device; both output streams are piped and drained together, so a
// child that fills one while the caller reads the other never stalls. Past the time limit, past a cap,
// or on a stop request, the child's whole process group is killed and reaped, and the result is an error.
// The time limit runs on the given clock; a manual clock lets a test end it once the child is ready.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>

#include "core/process/child.hpp"
#include "core/process/command.hpp"
#include "core/runtime/clock.hpp"

namespace ombrel::core {

struct CollectLimits {
  std::chrono::milliseconds timeout{std::chrono::minutes(3)};
  std::size_t max_stdout = 8 * 1024 * 1024;
  std::size_t max_stderr = 1024 * 1024;
};

struct Collected {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Errors: the start failed (os_error set), the time limit passed (ETIMEDOUT), a stream passed its cap
// (EFBIG), or the stop was requested (ECANCELED); the message says which.
std::expected<Collected, ProcessError> run_and_collect(Command command, const CollectLimits& limits,
                                                       std::stop_token stop = {},
                                                       const Clock& clock = real_clock());

}  // namespace ombrel::core
