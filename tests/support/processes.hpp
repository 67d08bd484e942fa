// For tests that start child processes: the check that none is left behind, and finding a child by name.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <vector>

namespace ombrel::testing {

// The ids of the children of `parent` that exist now, zombies included; with a name, only those whose
// command name (cut to 15 characters, as the kernel keeps it) is that.
std::vector<pid_t> child_processes(pid_t parent = ::getpid(), std::string_view name = {});

// Whether the process has ended; a child not yet reaped has ended too. Reads nothing of its handle, so it
// may look while another thread waits on that handle.
bool has_ended(pid_t pid);

// Whether every child of this process is gone within the deadline.
bool no_children_left(std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace ombrel::testing
