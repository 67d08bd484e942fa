/*
 * Finds processes left by an earlier worker through the mark in their environment and kills them.
 * The mark is written as text when a process is started and parsed back during the sweep. It is
 * then compared with this worker's own mark, first by data folder, then by process identity and
 * run. A process that cannot be opened, or whose mark is absent or malformed, is left alone.
 */
#include "sidecar/stale_engines.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <charconv>
#include <vector>

#include "core/log/log.hpp"
#include "core/uuid/uuid.hpp"

namespace ombrel::sidecar {
namespace {

template <typename Number>
std::optional<Number> number_from(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The parser stops quietly at the first character that does not fit, so the end test is what
  // rejects "12x". An empty word already fails with an error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first word of `text`, taken off it.
std::string_view take_word(std::string_view& text) {
  // "41 900" yields "41" and leaves "900". Without a space the whole text is the word and nothing
  // is left.
  const auto end = text.find(' ');
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return word;
}

std::string canonical_text(const std::filesystem::path& data_dir) {
  std::error_code ignored;
  // Resolves links and dots even where the end of the path does not exist yet, so two spellings of
  // one folder compare equal. On an error the result is empty and the path is used as given.
  const auto canonical = std::filesystem::weakly_canonical(data_dir, ignored);
  return (canonical.empty() ? data_dir : canonical).string();
}

const std::string& this_run() {
  static const std::string run = core::Uuid::random_v4().to_string();
  return run;
}

}  // namespace

std::string OwnerMark::text() const {
  return fmt::format("{} {} {} {}", worker.pid, worker.start_ticks, run, data_dir);
}

std::optional<OwnerMark> OwnerMark::parse(std::string_view text) {
  // Each call consumes a word, so the order must match text(). The folder comes last and is taken
  // whole because it may hold spaces: "41 900 r1 /home/a b" gives pid 41, start 900, run "r1" and
  // folder "/home/a b".
  const auto pid = number_from<pid_t>(take_word(text));
  const auto start = number_from<std::uint64_t>(take_word(text));
  const std::string_view run = take_word(text);
  if (!pid || *pid <= 0 || !start || run.empty() || text.empty()) return std::nullopt;
  return OwnerMark{{*pid, *start}, std::string(run), std::string(text)};
}

OwnerMark this_worker(const std::filesystem::path& data_dir) {
  return OwnerMark{core::this_process(), this_run(), canonical_text(data_dir)};
}

bool is_stale(const OwnerMark& mark, const std::filesystem::path& data_dir) {
  const OwnerMark me = this_worker(data_dir);
  if (mark.data_dir != me.data_dir) return false;
  if (mark.worker == me.worker) return mark.run != me.run;  // an earlier run of this very process
  // The system reuses process ids, so the start time has to agree too. A mark for pid 41 started
  // at 900 is stale if pid 41 now belongs to a process started at 1500; if both agree, that worker
  // still runs and its engines are spared.
  return core::identity_of(mark.worker.pid) != mark.worker;
}

std::size_t stop_stale_engines(const std::filesystem::path& data_dir, std::chrono::milliseconds wait) {
  const pid_t self = ::getpid();
  std::vector<core::UniqueFd> stopped;
  for (const pid_t pid : core::processes_of_this_user()) {
    if (pid == self) continue;
    // Opened before the look, so the kill can only reach the process that was looked at.
    core::UniqueFd process = core::open_process(pid);
    if (!process) continue;
    const auto value = core::environment_value(pid, kOwnerVariable);
    if (!value) continue;
    const auto mark = OwnerMark::parse(*value);
    if (!mark || !is_stale(*mark, data_dir)) continue;
    // Only processes that could be signalled are kept, so the count and the wait below leave out
    // the others.
    if (core::signal_process(process, SIGKILL)) stopped.push_back(std::move(process));
  }
  if (stopped.empty()) return 0;
  log::warn(log::target::kSidecar, "stopped {} engine processes left running by an earlier worker",
            stopped.size());
  // The next engine needs their profile folders and debugging ports.
  (void)core::wait_for_exits(stopped, wait);
  return stopped.size();
}

}  // namespace ombrel::sidecar
