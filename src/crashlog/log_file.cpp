/*
 * Opens worker.log for appending and renames old logs aside. To rotate, the file is closed,
 * shifted and opened again: the shift frees the name, and the open then creates an empty file. A
 * descriptor kept open across the shift would go on writing to the renamed log. Nothing here
 * locks, so callers must serialise these steps.
 */
#include "crashlog/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "core/files/descriptor_io.hpp"

namespace ombrel::crashlog {
namespace {

// Logs can hold personal data: the folders and files are the user's alone.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& component : dir) {
    partial /= component;
    if (component.empty() || component == "/" || component == "." || component == "..") continue;
    if (::mkdir(partial.c_str(), kFolderMode) == 0) continue;
    // An existing path is accepted only if it is a directory; stat follows links, so a link to a
    // folder passes. Its mode is left unchanged.
    if (errno != EEXIST) return last_error();
    struct stat info {};
    if (::stat(partial.c_str(), &info) != 0) return last_error();
    if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

std::filesystem::path older_log(const std::filesystem::path& logs_dir, int number) {
  return logs_dir / (std::string(kLogFileName) + "." + std::to_string(number));
}

}  // namespace

std::size_t LogFile::append(std::string_view bytes) {
  return fd_ ? core::write_all(fd_.get(), bytes).written : 0;
}

std::expected<OpenedLog, std::error_code> open_log_file(const std::filesystem::path& logs_dir) {
  if (const auto error = create_private_directories(logs_dir)) return std::unexpected(error);
  const auto path = logs_dir / kLogFileName;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  // LogFile owns the descriptor from here on. If fstat fails, the length stays 0 and the log still
  // opens.
  OpenedLog opened{LogFile(fd), 0};
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) opened.length = static_cast<std::uint64_t>(info.st_size);
  return opened;
}

void shift_older_logs(const std::filesystem::path& logs_dir) {
  ::unlink(older_log(logs_dir, kOlderLogsKept).c_str());
  // Works from the oldest down so no rename overwrites a log still to be moved: .2 becomes .3,
  // then .1 becomes .2, and worker.log takes .1 last.
  for (int number = kOlderLogsKept - 1; number >= 1; --number) {
    std::rename(older_log(logs_dir, number).c_str(), older_log(logs_dir, number + 1).c_str());
  }
  std::rename((logs_dir / kLogFileName).c_str(), older_log(logs_dir, 1).c_str());
}

}  // namespace ombrel::crashlog
