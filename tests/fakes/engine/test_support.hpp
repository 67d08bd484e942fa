// Small helpers for tests that start child processes: a private temporary folder, waiting on a
// condition with a deadline, and the check that no child process is left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/support/scratch.hpp"

namespace ombrel::fakes {

// A fresh 0700 folder under the system's temporary folder, removed with its contents when dropped.
using TempDir = testing::ScratchDir;

// Polls the condition until it holds or the deadline passes; returns its last value.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(20));

// The ids of this process's children that exist now, zombies included.
std::vector<pid_t> child_processes();

// Whether every child of this process is gone within the deadline.
bool no_children_left(std::chrono::milliseconds deadline = std::chrono::seconds(5));

// The whole file as text; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) { return testing::read_text(path); }
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  testing::write_text(path, text);
}

}  // namespace ombrel::fakes
