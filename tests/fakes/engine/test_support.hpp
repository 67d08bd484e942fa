// Small helpers for tests that start child processes: a private temporary folder, waiting on a
// condition with a deadline, and the check that no child process is left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ombrel::fakes {

// A fresh 0700 folder under the system's temporary folder, removed with its contents when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Polls the condition until it holds or the deadline passes; returns its last value.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(20));

// The ids of this process's children that exist now, zombies included.
std::vector<pid_t> child_processes();

// Whether every child of this process is gone within the deadline.
bool no_children_left(std::chrono::milliseconds deadline = std::chrono::seconds(5));

// The whole file as text; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace ombrel::fakes
