// For tests that start child processes: the check that none is left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace ombrel::testing {

// The ids of this process's children that exist now, zombies included.
std::vector<pid_t> child_processes();

// Whether every child of this process is gone within the deadline.
bool no_children_left(std::chrono::milliseconds deadline = std::chrono::seconds(5));

}  // namespace ombrel::testing
