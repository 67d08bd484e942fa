// For tests that start child processes: the check that none is left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace ombrel::testing {

// The ids of this process's children that exist now, zombies included.
std::vector<pid_t> child_processes();

// Whether the process has ended; a child not yet reaped has ended too. Reads nothing of its handle, so it
// may look while another thread waits on that handle.
bool has_ended(pid_t pid);

// Whether every child of this process is gone within the deadline.
bool no_children_left(std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace ombrel::testing
