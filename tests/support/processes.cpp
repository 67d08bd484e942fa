#include "support/processes.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "support/scratch.hpp"
#include "support/wait.hpp"

namespace ombrel::testing {

namespace {

// "pid (comm) state ppid ..." of /proc/<pid>/stat, past the command name (which may hold spaces and
// parentheses): the state and the parent's id, or nothing when the process is gone.
struct StatLine {
  std::string state;
  pid_t parent = 0;
};

std::optional<StatLine> read_stat(const std::filesystem::path& folder) {
  const std::string stat = read_text(folder / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  StatLine line;
  rest >> line.state >> line.parent;
  return line;
}

}  // namespace

std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_stat(entry.path());
    if (stat && stat->parent == self) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

bool has_ended(pid_t pid) {
  const auto stat = read_stat(std::filesystem::path("/proc") / std::to_string(pid));
  return !stat || stat->state == "Z" || stat->state == "X";
}

bool no_children_left(std::chrono::milliseconds deadline) {
  return eventually([] { return child_processes().empty(); }, deadline);
}

}  // namespace ombrel::testing
