#include "config/sweep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/files/files.hpp"
#include "core/log/log.hpp"

namespace ombrel::config {
namespace {

// A modification time as whole seconds and nanoseconds, as the file system gives it.
struct FileTime {
  std::int64_t seconds;
  std::int64_t nanos;
  auto operator<=>(const FileTime&) const = default;
};

FileTime mtime_of(const struct stat& st) { return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

// Whether a modification time lies strictly more than max_age before now. The limit is computed from
// now (a sane value) and compared field by field, so no time from the file system can overflow.
bool older_than(FileTime mtime, std::chrono::system_clock::time_point now, std::chrono::seconds max_age) {
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()) - max_age;
  const auto limit_seconds = std::chrono::floor<std::chrono::seconds>(limit);
  const FileTime threshold{limit_seconds.count(), (limit - limit_seconds).count()};
  return mtime < threshold;
}

std::optional<FileTime> entry_mtime(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::nullopt;
  return mtime_of(st);
}

// Removes old folders and links directly inside `folder`; plain files stay. Gives the number removed.
int sweep_folder(const std::filesystem::path& folder, std::chrono::system_clock::time_point now,
                 std::chrono::seconds max_age, std::string_view skip_name) {
  int removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto path = it->path();
    if (!skip_name.empty() && path.filename() == skip_name) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (!older_than(mtime_of(st), now, max_age)) continue;
    std::error_code remove_ec;
    if (S_ISLNK(st.st_mode)) {
      if (::unlink(path.c_str()) == 0) ++removed;
    } else if (S_ISDIR(st.st_mode)) {
      // remove_all never follows links inside the folder.
      std::filesystem::remove_all(path, remove_ec);
      if (!remove_ec) ++removed;
    }
  }
  return removed;
}

std::string_view directory_ending(int count) { return count == 1 ? "y" : "ies"; }

}  // namespace

void sweep_data_dir(const std::filesystem::path& dir, std::chrono::system_clock::time_point now) {
  if (const int count = core::sweep_temp_files(dir); count > 0) {
    log::info(log::target::kConfig, "removed {} temporary file{} left by an interrupted write", count,
              count == 1 ? "" : "s");
  }
  const auto shots = dir / "shots";
  if (const int count = sweep_folder(shots, now, kSnapshotMaxAge, "last-parked"); count > 0) {
    log::info(log::target::kConfig, "swept {} snapshot director{}", count, directory_ending(count));
  }
  if (const int count = sweep_folder(shots / "last-parked", now, kParkedRunMaxAge, {}); count > 0) {
    log::info(log::target::kConfig, "swept {} retained parked-run director{}", count,
              directory_ending(count));
  }
  const auto failures = dir / "failures.jsonl";
  if (const auto mtime = entry_mtime(failures, /*follow_links=*/true);
      mtime && older_than(*mtime, now, kFailureLogMaxAge)) {
    if (::truncate(failures.c_str(), 0) == 0) {
      log::info(log::target::kConfig, "cleared the engine failure log; it was older than {} days",
                kFailureLogMaxAge.count() / 86'400);
    }
  }
}

}  // namespace ombrel::config
