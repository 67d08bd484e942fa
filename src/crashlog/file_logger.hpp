// The process logger behind the logging facade: one redacted line per record, to standard error
// and appended to worker.log, which rotates by size.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/log/log.hpp"
#include "crashlog/log_file.hpp"

namespace date {
class time_zone;
}

namespace ombrel::crashlog {

// Whether a record passes a logger whose maximum is `max_level`. The platform keychain layer's own
// records pass only at warn and above, whatever the maximum.
bool log_enabled(log::Level max_level, log::Level level, std::string_view target);

// "[<local time>] <LEVEL padded to five> <target>: <message>", not yet redacted, without line feed.
std::string format_log_line(std::string_view local_time, log::Level level, std::string_view target,
                            std::string_view message);

class FileLogger final : public log::Sink {
 public:
  struct Options {
    log::Level max_level = log::Level::Info;
    // Where worker.log and its older copies live; rotation reopens worker.log here.
    std::filesystem::path logs_dir;
    // The open worker.log with its length, or nothing for standard error only.
    std::optional<OpenedLog> file;
    // Receives every line as standard error would.
    int stderr_fd = STDERR_FILENO;
    std::function<std::chrono::system_clock::time_point()> now = [] {
      return std::chrono::system_clock::now();
    };
    // The zone of the line's time; nothing means UTC.
    const date::time_zone* zone = nullptr;
  };

  explicit FileLogger(Options options);

  bool log_enabled(log::Level level, std::string_view target) const;
  // Formats, redacts and writes one record; never fails towards the caller.
  void write_log_line(const log::Record& record);
  // Writes are unbuffered; this only waits for a write or rotation under way.
  void flush_log();

  bool enabled(log::Level level, std::string_view target) const override {
    return log_enabled(level, target);
  }
  void write(const log::Record& record) override { write_log_line(record); }
  void flush() override { flush_log(); }

  // Whether lines still reach a file (false after opening or reopening failed).
  bool has_file() const;
  std::uint64_t bytes_written() const;

 private:
  void append_to_file(std::string_view line);
  void rotate();

  const log::Level max_level_;
  const std::filesystem::path logs_dir_;
  const int stderr_fd_;
  const std::function<std::chrono::system_clock::time_point()> now_;
  const date::time_zone* const zone_;

  mutable std::mutex mutex_;
  LogFile file_;
  std::uint64_t bytes_written_ = 0;
};

}  // namespace ombrel::crashlog
