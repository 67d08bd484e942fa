#include "support/processes.hpp"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/scratch.hpp"
#include "support/wait.hpp"

namespace ombrel::testing {

std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    // "pid (comm) state ppid ...": the command name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == self) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

bool no_children_left(std::chrono::milliseconds deadline) {
  return eventually([] { return child_processes().empty(); }, deadline);
}

}  // namespace ombrel::testing
