/*
 * Guards existing files when a writer replaces them, and clears up after writers that died.
 * replace_state_file reads the target, lets make_way decide whether it may go, and only then
 * writes; a refusal ends it before the target is touched. Damaged content is renamed aside, while
 * an unreadable file yields an error in a category of its own that still carries the cause. The
 * sweep works separately, judging temporary files by the process id in their names.
 */
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>

#include "core/files/files.hpp"
#include "core/log/log.hpp"

namespace ombrel::core {
namespace {

// Carries the original errno as its value, so the message can name the cause.
class UnreadableExistingCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ombrel.unreadable_existing"; }
  std::string message(int cause) const override {
    return fmt::format("the file there could not be read ({}), so it was left as it is",
                       std::generic_category().message(cause));
  }
};

// Error categories compare by address, so is_unreadable_existing works only because everyone
// shares this one instance.
const UnreadableExistingCategory& unreadable_category() {
  static const UnreadableExistingCategory category;
  return category;
}

std::string utc_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// The whole text must be a number: "12a" stops the parse early and is refused, as is a value too
// large for long.
std::optional<long> number(std::string_view text) {
  long value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The writer's process id in "<name>.<pid>.tmp" or "<name>.<pid>.<sequence>.tmp".
std::optional<long> temp_file_writer(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  const auto last_dot = name.rfind('.');
  if (last_dot == std::string_view::npos) return std::nullopt;
  const auto last = number(name.substr(last_dot + 1));
  if (!last) return std::nullopt;
  const std::string_view before = name.substr(0, last_dot);
  const auto previous_dot = before.rfind('.');
  // With two numbers at the end the earlier one is the process id, otherwise the last one is.
  // "notices.json.812.3.tmp" and "notices.json.812.tmp" both give 812, as "json" is no number.
  if (previous_dot != std::string_view::npos) {
    if (const auto pid = number(before.substr(previous_dot + 1))) return pid;
  }
  return last;
}

bool process_running(long pid) {
  // For kill, 0 and negative values mean process groups, not one process.
  if (pid <= 0) return false;
  // Signal 0 only tests for existence. EPERM means the process exists but belongs to someone else,
  // so it counts as running.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

std::error_code unreadable_existing(std::error_code cause) {
  // message() reads the value as an errno, so a code from any other category is replaced by EIO
  // rather than shown as an unrelated error.
  const int value = cause.category() == std::generic_category() || cause.category() == std::system_category()
                        ? cause.value()
                        : EIO;
  return {value, unreadable_category()};
}

bool is_unreadable_existing(const std::error_code& error) {
  return error.category() == unreadable_category();
}

std::expected<std::filesystem::path, std::error_code> keep_aside(const std::filesystem::path& file,
                                                                 std::string_view log_target,
                                                                 std::chrono::system_clock::time_point now) {
  const std::string base = file.filename().string() + ".damaged-" + utc_stamp(now);
  std::filesystem::path aside = file.parent_path() / base;
  // symlink_status does not follow links, so a dangling link also counts as a taken name; rename
  // would otherwise replace it.
  for (int n = 2; std::filesystem::symlink_status(aside).type() != std::filesystem::file_type::not_found;
       ++n) {
    // Built from base each time, so the suffixes run "-2", "-3" and do not pile up.
    aside = file.parent_path() / fmt::format("{}-{}", base, n);
  }
  if (::rename(file.c_str(), aside.c_str()) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  log::warn(log_target, "{} was damaged; kept it as {} and starting a new one", file.filename().string(),
            aside.filename().string());
  return aside;
}

std::expected<void, std::error_code> make_way(const std::filesystem::path& target, const ExistingFile& found,
                                              bool sound, std::string_view log_target) {
  switch (found.kind) {
    case ExistingFile::Kind::Missing:
      return {};
    case ExistingFile::Kind::Unreadable:
      return std::unexpected(unreadable_existing(found.error));
    case ExistingFile::Kind::Read:
      // An empty file holds nothing worth keeping.
      if (sound || found.bytes.empty()) return {};
      if (auto kept = keep_aside(target, log_target); !kept) return std::unexpected(kept.error());
      return {};
  }
  return {};
}

std::expected<void, std::error_code> replace_state_file(const std::filesystem::path& target,
                                                        std::string_view bytes,
                                                        const std::function<bool(std::string_view)>& sound,
                                                        std::string_view log_target) {
  const auto found = read_existing(target);
  // sound is asked only about bytes that were really read; for a missing or unreadable file
  // make_way ignores the flag.
  if (auto cleared = make_way(target, found, found.read() && sound(found.bytes), log_target); !cleared) {
    return cleared;
  }
  return write_file_atomic(target, bytes);
}

int sweep_temp_files(const std::filesystem::path& dir) {
  int removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A folder that is missing or cannot be listed simply has nothing to sweep.
  if (ec) return 0;
  const long self = static_cast<long>(::getpid());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto path = it->path();
    const auto writer = temp_file_writer(path.filename().native());
    // A name that does not fit the pattern has no writer and is left alone, as is the file of a
    // live process.
    if (!writer || *writer == self || process_running(*writer)) continue;
    struct stat st {};
    // lstat looks at the entry itself, so links and folders with a matching name stay.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace ombrel::core
