/*
 * Drains the child's output streams in a poll loop, then waits for its exit with whatever time is
 * left. One steady-clock deadline, set before the start, covers both phases, so slow output
 * shortens the final wait. Output is kept without a size cap.
 */
#include "core/process/output.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace ombrel::core {

std::expected<Output, ProcessError> run_to_end(Command command, std::chrono::milliseconds timeout) {
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + timeout;
  command.stdin_mode = Stdio::Null;
  auto child = Child::spawn(command);
  if (!child) return std::unexpected(child.error());
  UniqueFd streams[2] = {child->take_stdout(), child->take_stderr()};
  Output output;
  std::string* sinks[2] = {&output.stdout_bytes, &output.stderr_bytes};
  const auto timed_out = [&] {
    return ProcessError{fmt::format("{} did not finish inside {} ms", command.program, timeout.count()),
                        ETIMEDOUT};
  };
  while (streams[0] || streams[1]) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return std::unexpected(timed_out());
    // A stream that has ended holds -1 here; poll skips it and leaves its revents at zero.
    pollfd entries[2] = {{streams[0].get(), POLLIN, 0}, {streams[1].get(), POLLIN, 0}};
    if (::poll(entries, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return std::unexpected(ProcessError{os_error_text(errno), errno});
    }
    for (int i = 0; i < 2; ++i) {
      if (!streams[i] || entries[i].revents == 0) continue;
      char buffer[4096];
      // One read for each ready stream per round, so a busy stream can't keep the other or the
      // deadline check waiting.
      const ssize_t got = ::read(streams[i].get(), buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        streams[i].reset();
      }
    }
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  // The streams may end just past the deadline; a remainder of -3 ms is raised to 0 so the wait
  // never gets a negative time.
  auto status = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!status) return std::unexpected(status.error());
  if (!*status) return std::unexpected(timed_out());
  output.status = **status;
  return output;
}

}  // namespace ombrel::core
