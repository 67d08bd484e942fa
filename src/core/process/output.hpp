// Runs a command to its end and collects what it printed, within a deadline.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "core/process/child.hpp"

namespace ombrel::core {

struct Output {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Starts the command with its standard input from the null device and collects its piped streams (a
// stream not asked as a pipe stays empty) until both end and it exits. When the timeout passes first,
// the child is killed and the result is an error (ETIMEDOUT).
std::expected<Output, ProcessError> run_to_end(Command command, std::chrono::milliseconds timeout);

}  // namespace ombrel::core
