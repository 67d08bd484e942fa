// Other processes of this user, as the kernel lists them under /proc: who a process is (its id and start
// time, which together never name two processes), and what was in its environment when it started.
// Signals go through a pidfd opened before the process is inspected, so they never reach a process that
// merely reuses an inspected id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/unique_fd.hpp"

namespace ombrel::core {

struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start_ticks = 0;  // start time in clock ticks after boot

  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of a running process (a zombie has none); nothing once it is gone or hidden.
std::optional<ProcessIdentity> identity_of(pid_t pid);
// This process's identity.
ProcessIdentity this_process();

// The ids of the processes of this user, this one included.
std::vector<pid_t> processes_of_this_user();

// The value a variable had in the process's environment when it started; nothing when the variable was
// unset or the environment can't be read.
std::optional<std::string> environment_value(pid_t pid, std::string_view name);

// A pidfd for the process; an empty descriptor when it is gone.
UniqueFd open_process(pid_t pid);
// Sends the signal through the pidfd; false when the process is gone.
bool signal_process(const UniqueFd& process, int signal_number);
// Waits until each process has exited, or the deadline passes; true when all have.
bool wait_for_exits(std::span<const UniqueFd> processes, std::chrono::milliseconds timeout);

}  // namespace ombrel::core
