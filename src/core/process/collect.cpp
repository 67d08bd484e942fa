/*
 * Starts the child, drains both of its output pipes in one poll loop until they end, then waits
 * for its exit status. The same poll watches a pipe that a stop request writes to, so a stop can
 * interrupt the wait for output. Each round checks the stop, then the time left, before it blocks;
 * an error returns at once and gives up what was collected.
 */
#include "core/process/collect.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

namespace ombrel::core {
namespace {

// A pipe whose reading end becomes readable once a stop is requested, so one poll waits for both.
class StopPipe {
 public:
  explicit StopPipe(const std::stop_token& stop) {
    int ends[2] = {-1, -1};
    // A token that can never be stopped needs no pipe: fd() then stays -1, which poll ignores.
    if (stop.stop_possible() && ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_end_ = UniqueFd(ends[0]);
      write_end_ = UniqueFd(ends[1]);
      // Set up after both ends, because a token already stopped runs the callback right here, and
      // its byte needs the open pipe.
      callback_.emplace(stop, Wake{write_end_.get()});
    }
  }
  int fd() const { return read_end_.get(); }

 private:
  struct Wake {
    int fd;
    void operator()() const noexcept {
      const char byte = 1;
      (void)!::write(fd, &byte, 1);
    }
  };
  UniqueFd read_end_;
  UniqueFd write_end_;
  // Declared last: dropped first, before the pipe it writes to.
  std::optional<std::stop_callback<Wake>> callback_;
};

}  // namespace

std::expected<Collected, ProcessError> run_and_collect(Command command, const CollectLimits& limits,
                                                       std::stop_token stop, const Clock& clock) {
  const MonoTime deadline = clock.deadline_after(limits.timeout);
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  const StopPipe stop_pipe(stop);
  auto child = Child::spawn(command);
  if (!child) return std::unexpected(child.error());

  Collected collected;
  UniqueFd streams[2] = {child->take_stdout(), child->take_stderr()};
  std::string* sinks[2] = {&collected.stdout_bytes, &collected.stderr_bytes};
  const std::size_t caps[2] = {limits.max_stdout, limits.max_stderr};
  const char* names[2] = {"standard output", "standard error"};
  // Each failure drops the child on return, which kills its process group and reaps it.
  const auto timed_out = [&] {
    return ProcessError{
        fmt::format("{} did not finish inside {} ms", command.program, limits.timeout.count()), ETIMEDOUT};
  };
  const auto stopped = [&] {
    return ProcessError{fmt::format("{} was stopped", command.program), ECANCELED};
  };
  // Rounded up: 0.4 ms left counts as 1, so the time limit is not cut short.
  const auto left = [&] { return std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now()); };

  while (streams[0] || streams[1]) {
    if (stop.stop_requested()) return std::unexpected(stopped());
    const auto remaining = left();
    if (remaining.count() <= 0) return std::unexpected(timed_out());
    pollfd entries[3] = {
        {streams[0].get(), POLLIN, 0}, {streams[1].get(), POLLIN, 0}, {stop_pipe.fd(), POLLIN, 0}};
    // Waits a minute at most: with 180,000 ms left it polls for 60,000, then looks at the clock
    // again. After EINTR every revents is still zero, so nothing is read below.
    if (::poll(entries, 3, static_cast<int>(std::min<std::int64_t>(remaining.count(), 60'000))) < 0 &&
        errno != EINTR) {
      return std::unexpected(ProcessError{os_error_text(errno), errno});
    }
    for (int i = 0; i < 2; ++i) {
      if (!streams[i] || entries[i].revents == 0) continue;
      std::array<char, 16384> buffer{};
      const ssize_t got = ::read(streams[i].get(), buffer.data(), buffer.size());
      if (got > 0) {
        // A sink never grows past its cap, so the subtraction can't wrap. With a cap of 100 and 90
        // bytes held, 10 more fit and 11 fail.
        if (static_cast<std::size_t>(got) > caps[i] - sinks[i]->size()) {
          return std::unexpected(ProcessError{
              fmt::format("{} printed more than {} bytes on its {}", command.program, caps[i], names[i]),
              EFBIG});
        }
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        streams[i].reset();
      }
    }
  }
  // Both streams ended; the child may still linger (it closed them but runs on).
  while (true) {
    if (stop.stop_requested()) return std::unexpected(stopped());
    const auto remaining = left();
    if (remaining.count() <= 0) return std::unexpected(timed_out());
    // Waits in short slices so that a stop request and the given clock are looked at again in
    // between.
    auto status = child->wait_for(std::min(remaining, std::chrono::milliseconds(100)));
    if (!status) return std::unexpected(status.error());
    if (*status) {
      collected.status = **status;
      return collected;
    }
  }
}

}  // namespace ombrel::core
