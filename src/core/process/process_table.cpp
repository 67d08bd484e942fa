/*
 * Answers questions about processes in two ways. Identity, ownership and environment come from
 * files and directories under /proc, which can vanish at any moment, so a failed read gives
 * nothing or skips the entry. Signals and exit waits use pidfds, which stay bound to one process
 * even after its id is reused.
 */
#include "core/process/process_table.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

namespace ombrel::core {
namespace {

// A whole file of /proc, read in one go (its size shows as 0).
std::optional<std::string> read_proc_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A failure midway, as when the process ends, drops the part already read instead of returning
    // a cut text.
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<pid_t> pid_from_name(std::string_view name) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The whole name must be a positive number: "self", "12a" and "0" are refused, and so is a
  // number too large for pid_t.
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<ProcessIdentity> identity_of(pid_t pid) {
  const auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ... starttime ...": the name may hold spaces and parentheses, so the fields
  // are counted from after its last ")". The state is field 3, the start time field 22.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // The name is field 2, so the first pass reads field 3. For "7 (a b) S 1", the rest is " S 1"
  // and the first value is "S"; the loop ends with field 22 in value.
  int field = 2;
  std::string_view value;
  while (field < 22) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    value = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    ++field;
    if (field == 3 && (value == "Z" || value == "X")) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ticks);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return ProcessIdentity{pid, ticks};
}

ProcessIdentity this_process() {
  const pid_t pid = ::getpid();
  // If /proc can't be read, the id still stands, with a start time of 0.
  return identity_of(pid).value_or(ProcessIdentity{pid, 0});
}

std::vector<pid_t> processes_of_this_user() {
  std::vector<pid_t> pids;
  const uid_t me = ::getuid();
  std::error_code error;
  // The error_code forms keep the walk from throwing; an error ends it with the ids found so far.
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const auto pid = pid_from_name(entry->path().filename().native());
    if (!pid) continue;
    struct stat info {};
    // A process that ended since it was listed fails the stat and is left out.
    if (::stat(entry->path().c_str(), &info) != 0 || info.st_uid != me) continue;
    pids.push_back(*pid);
  }
  return pids;
}

std::optional<std::string> environment_value(pid_t pid, std::string_view name) {
  const auto environment = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
  if (!environment) return std::nullopt;
  std::string_view rest(*environment);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    // The size check keeps the index in range, and the "=" check stops PATH from matching
    // "PATHEXT=x". An entry "PATH=" gives an empty string, not nothing.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// On failure the call returns -1, which makes the descriptor empty.
UniqueFd open_process(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool signal_process(const UniqueFd& process, int signal_number) {
  return process && ::syscall(SYS_pidfd_send_signal, process.get(), signal_number, nullptr, 0) == 0;
}

bool wait_for_exits(std::span<const UniqueFd> processes, std::chrono::milliseconds timeout) {
  using SteadyClock = std::chrono::steady_clock;
  // All the processes share this deadline: of 500 ms, if the first takes 300, the rest have 200.
  // Waiting in turn loses nothing, since a pidfd stays readable once its process has exited.
  const auto deadline = SteadyClock::now() + timeout;
  for (const auto& process : processes) {
    // An empty descriptor counts as a process that has already exited.
    if (!process) continue;
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      pollfd entry{process.get(), POLLIN, 0};
      // Past the deadline the timeout is 0, so processes that have already exited still count.
      const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready > 0) break;
      if (ready < 0 && errno == EINTR) continue;
      return false;
    }
  }
  return true;
}

}  // namespace ombrel::core
