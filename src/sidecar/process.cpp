#include "sidecar/process.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/encoding/utf8.hpp"
#include "core/log/log.hpp"

namespace ombrel::sidecar {

namespace {

constexpr std::string_view kEngineTarget = "engine";

// The bytes without a character cut off at their end.
std::string_view without_cut_character(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const core::Utf8Step step = core::utf8_step(bytes.substr(at));
    if (!step.valid && step.length > 0 && at + step.length == bytes.size()) return bytes.substr(0, at);
    at += std::max<std::size_t>(step.length, 1);
  }
  return bytes;
}

}  // namespace

void StderrTail::push(std::string line) {
  std::scoped_lock lock(mutex_);
  if (lines_.size() >= kLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> StderrTail::lines() const {
  std::scoped_lock lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

bool read_event_line(const core::BoundedSender<Event>& sender, std::string_view line) {
  auto event = parse_event(line);
  if (!event) return report_non_protocol_line();
  // Weighed by its text and its record, which bounds what the parsed event holds closely enough.
  return sender.send(std::move(*event), line.size() + sizeof(Event));
}

bool report_non_protocol_line() {
  // The line itself may carry anything the engine saw; it stays out of the log.
  log::warn(log::target::kSidecar, "sidecar wrote a non-protocol line");
  return true;
}

void read_stderr_line(StderrTail& tail, bool engine_log, std::string line) {
  if (engine_log) log::info(kEngineTarget, "{}", line);
  tail.push(std::move(line));
}

void read_overlong_stderr_line(StderrTail& tail, bool engine_log, std::string head) {
  log::warn(log::target::kSidecar,
            "sidecar wrote a standard-error line longer than {} bytes; its rest was dropped", kMaxStderrLine);
  read_stderr_line(tail, engine_log, core::to_utf8_lossy(without_cut_character(head)) + "…");
}

SidecarProcess::SidecarProcess(core::Child child, std::size_t slot, std::filesystem::path profile_dir,
                               std::uint16_t cdp_port, bool engine_log, const core::Clock& clock)
    : SidecarProcess(std::move(child), slot, std::move(profile_dir), cdp_port, engine_log, clock,
                     core::make_bounded_channel<Event>(kEventQueueCapacity)) {}

SidecarProcess::SidecarProcess(core::Child child, std::size_t slot, std::filesystem::path profile_dir,
                               std::uint16_t cdp_port, bool engine_log, const core::Clock& clock,
                               std::pair<core::BoundedSender<Event>, core::Receiver<Event>> channel)
    : child_(std::move(child)),
      stdin_(child_.take_stdin()),
      events_(std::move(channel.second)),
      tail_(std::make_shared<StderrTail>()),
      profile_dir_(std::move(profile_dir)),
      cdp_port_(cdp_port),
      clock_(&clock) {
  stdout_reader_ = core::LineReader(
      child_.take_stdout(), fmt::format("sc-out-{}", slot), core::InvalidUtf8::EndReading,
      {kMaxEventLine, [](std::string) { return report_non_protocol_line(); }},
      [sender = std::move(channel.first)](std::string line) { return read_event_line(sender, line); },
      [ended = output_ended_](core::ReadEnd) { ended->store(true); });
  // Ill-formed text on standard error is replaced and reading goes on, so the engine never blocks on it.
  stderr_reader_ =
      core::LineReader(child_.take_stderr(), fmt::format("sc-err-{}", slot), core::InvalidUtf8::Replace,
                       {kMaxStderrLine,
                        [tail = tail_, engine_log](std::string head) {
                          read_overlong_stderr_line(*tail, engine_log, std::move(head));
                          return true;
                        }},
                       [tail = tail_, engine_log](std::string line) {
                         read_stderr_line(*tail, engine_log, std::move(line));
                         return true;
                       });
}

SidecarProcess::~SidecarProcess() {
  // Kill first: the readers then see their streams end (or are stopped if a grandchild keeps them open).
  // Closing the channel releases an output reader waiting for room in it.
  child_ = core::Child();
  events_.close();
  stdout_reader_.stop();
  stderr_reader_.stop();
}

std::vector<std::string> stderr_tail(const SidecarProcess& process) { return process.tail()->lines(); }

}  // namespace ombrel::sidecar
