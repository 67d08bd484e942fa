// The log file worker.log in the logs folder, and its rotation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/process/unique_fd.hpp"

namespace ombrel::crashlog {

inline constexpr std::string_view kLogFileName = "worker.log";
// Past this many bytes the log rotates.
inline constexpr std::uint64_t kRotateAfterBytes = 5'242'880;
// Older logs kept beside worker.log: worker.log.1 (newest) to worker.log.3 (oldest).
inline constexpr int kOlderLogsKept = 3;

// An open, unbuffered append-only file; closed on destruction.
class LogFile {
 public:
  LogFile() = default;
  explicit LogFile(int fd) : fd_(fd) {}

  bool is_open() const { return fd_.valid(); }
  // Appends the bytes; the count actually written, which is short of the size only on an error.
  std::size_t append(std::string_view bytes);
  void close() { fd_.reset(); }

 private:
  core::UniqueFd fd_;
};

struct OpenedLog {
  LogFile file;
  std::uint64_t length = 0;
};

// Creates the logs folder (and missing parents) private to the user, then opens worker.log there
// for appending, creating it private to the user when missing.
std::expected<OpenedLog, std::error_code> open_log_file(const std::filesystem::path& logs_dir);

// Moves worker.log to worker.log.1 and each older log up by one, dropping the oldest. Every failure
// is ignored: a step that fails leaves its file where it was and the next step runs anyway.
void shift_older_logs(const std::filesystem::path& logs_dir);

}  // namespace ombrel::crashlog
