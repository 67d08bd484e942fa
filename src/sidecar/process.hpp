// One running engine: the child process, its standard input, the events of its standard output and the
// last lines of its standard error. Dropping it kills the engine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/process/child.hpp"
#include "core/process/line_reader.hpp"
#include "core/runtime/channel.hpp"
#include "sidecar/environment.hpp"
#include "sidecar/event.hpp"

namespace ombrel::sidecar {

// What one engine can make the worker hold, however much it writes: an event line (a run's result is far
// smaller), the queued events (weighed by line size plus the record; a full queue stops the output reader,
// and so the engine on its full pipe, until a call drains it), and a standard-error line (the tail keeps
// 50 of them).
inline constexpr std::size_t kMaxEventLine = std::size_t{4} << 20;
inline constexpr std::size_t kEventQueueCapacity = std::size_t{1} << 20;
inline constexpr std::size_t kMaxStderrLine = std::size_t{16} << 10;

// The last lines of an engine's standard error.
class StderrTail {
 public:
  static constexpr std::size_t kLines = 50;

  void push(std::string line);
  // Oldest first.
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

class SidecarProcess {
 public:
  // Takes the child's three pipes and starts the two readers ("sc-out-N", "sc-err-N").
  // `engine_log` passes every standard-error line to the log at info level under the target "engine".
  SidecarProcess(core::Child child, std::size_t slot, std::filesystem::path profile_dir,
                 std::uint16_t cdp_port, bool engine_log, const core::Clock& clock);
  ~SidecarProcess();
  SidecarProcess(const SidecarProcess&) = delete;
  SidecarProcess& operator=(const SidecarProcess&) = delete;

  core::Child& child() { return child_; }
  core::PipeWriter& stdin_writer() { return stdin_; }
  core::Receiver<Event>& events() { return events_; }
  const std::shared_ptr<StderrTail>& tail() const { return tail_; }
  const std::filesystem::path& profile_dir() const { return profile_dir_; }
  std::uint16_t cdp_port() const { return cdp_port_; }
  const core::Clock& clock() const { return *clock_; }
  // Whether the standard-output reader has ended (the engine closed its output or died).
  bool output_ended() const { return output_ended_->load(); }

 private:
  SidecarProcess(core::Child child, std::size_t slot, std::filesystem::path profile_dir,
                 std::uint16_t cdp_port, bool engine_log, const core::Clock& clock,
                 std::pair<core::BoundedSender<Event>, core::Receiver<Event>> channel);

  core::Child child_;
  core::PipeWriter stdin_;
  core::Receiver<Event> events_;
  std::shared_ptr<StderrTail> tail_;
  std::filesystem::path profile_dir_;
  std::uint16_t cdp_port_;
  const core::Clock* clock_;
  std::shared_ptr<std::atomic<bool>> output_ended_ = std::make_shared<std::atomic<bool>>(false);
  core::LineReader stdout_reader_;
  core::LineReader stderr_reader_;
};

// The standard-output reader's work on one line: a protocol line goes on the channel (waiting while the
// queue is full), any other line is dropped with the warning "sidecar wrote a non-protocol line". False
// when the receiver is gone or closed.
bool read_event_line(const core::BoundedSender<Event>& sender, std::string_view line);
// A line that is no event, or one past kMaxEventLine: the warning, and reading goes on.
bool report_non_protocol_line();

// The standard-error reader's work on one line.
void read_stderr_line(StderrTail& tail, bool engine_log, std::string line);
// The head of a line past kMaxStderrLine is kept, cut to whole characters and marked with "…", with a
// warning; the rest of the line is dropped.
void read_overlong_stderr_line(StderrTail& tail, bool engine_log, std::string head);

// A copy of the engine's standard-error tail, oldest first.
std::vector<std::string> stderr_tail(const SidecarProcess& process);

}  // namespace ombrel::sidecar
