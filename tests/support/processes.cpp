#include "support/processes.hpp"

#include <filesystem>
#include <sstream>
#include <string>

#include "support/scratch.hpp"
#include "support/wait.hpp"

namespace ombrel::testing {

std::vector<pid_t> child_processes(pid_t parent, std::string_view name) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string id = entry.path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    // "pid (comm) state ppid ...": the command name may hold spaces and parentheses.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (!name.empty() && std::string_view(stat).substr(open + 1, close - open - 1) != name.substr(0, 15))
      continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t its_parent = 0;
    rest >> state >> its_parent;
    if (its_parent == parent) children.push_back(static_cast<pid_t>(std::stol(id)));
  }
  return children;
}

bool no_children_left(std::chrono::milliseconds deadline) {
  return eventually([] { return child_processes().empty(); }, deadline);
}

}  // namespace ombrel::testing
