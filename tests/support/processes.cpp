/*
 * Answers questions about processes by reading /proc afresh at each call, so no child handle is
 * used and nothing is reaped. The child listing and the check for an end share one parser of the
 * stat line, for which a process that vanishes midway counts as gone. The wait for an empty
 * listing polls, so a child that is still a zombie keeps it waiting.
 */
#include "support/processes.hpp"

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "support/scratch.hpp"
#include "support/wait.hpp"

namespace ombrel::testing {

namespace {

// "pid (comm) state ppid ..." of /proc/<pid>/stat (the command name may hold spaces and parentheses): the
// name, the state and the parent's id, or nothing when the process is gone.
struct StatLine {
  std::string name;
  std::string state;
  pid_t parent = 0;
};

std::optional<StatLine> read_stat(const std::filesystem::path& folder) {
  const std::string stat = read_text(folder / "stat");
  const auto open = stat.find('(');
  // The last ')' ends the name, as the name may hold one itself: "7 (a) b) S 1" gives the name "a)
  // b", the state S and the parent 1.
  const auto close = stat.rfind(')');
  // The text is empty when the stat file could not be read, so a vanished process leaves here.
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine line;
  line.name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  rest >> line.state >> line.parent;
  return line;
}

}  // namespace

std::vector<pid_t> child_processes(pid_t parent, std::string_view name) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string id = entry.path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_stat(entry.path());
    if (!stat || stat->parent != parent) continue;
    if (!name.empty() && stat->name != name.substr(0, 15)) continue;
    children.push_back(static_cast<pid_t>(std::stol(id)));
  }
  return children;
}

bool has_ended(pid_t pid) {
  const auto stat = read_stat(std::filesystem::path("/proc") / std::to_string(pid));
  // Z is a zombie, ended but not yet reaped; X is a dead process.
  return !stat || stat->state == "Z" || stat->state == "X";
}

bool no_children_left(std::chrono::milliseconds deadline) {
  return eventually([] { return child_processes().empty(); }, deadline);
}

}  // namespace ombrel::testing
