#include "crashlog/file_logger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/files/descriptor_io.hpp"
#include "crashlog/local_time.hpp"
#include "crashlog/redact.hpp"

namespace ombrel::crashlog {
namespace {

// Control characters written as escapes, so a value from outside (an id, a backend text) that carries a
// line feed or a carriage return cannot start a line of its own, and none reaches a terminal raw. Tabs
// stay: they can't forge a line.
void escape_controls(std::string& line) {
  const auto is_control = [](char c) {
    return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F;
  };
  if (std::none_of(line.begin(), line.end(), is_control)) return;
  std::string escaped;
  escaped.reserve(line.size() + 16);
  for (const char c : line) {
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (is_control(c)) {
      escaped += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      escaped.push_back(c);
    }
  }
  line = std::move(escaped);
}

}  // namespace

bool log_enabled(log::Level max_level, log::Level level, std::string_view target) {
  if (level == log::Level::Off) return false;
  const std::string_view keychain = log::target::kKeychainAccess;
  const bool keychain_layer =
      target.starts_with(keychain) &&
      (target.size() == keychain.size() || target.substr(keychain.size()).starts_with("::"));
  const log::Level effective = keychain_layer ? std::min(max_level, log::Level::Warn) : max_level;
  return level <= effective;
}

std::string format_log_line(std::string_view local_time, log::Level level, std::string_view target,
                            std::string_view message) {
  return fmt::format("[{}] {:<5} {}: {}", local_time, log::level_name(level), target, message);
}

FileLogger::FileLogger(Options options)
    : max_level_(options.max_level),
      logs_dir_(std::move(options.logs_dir)),
      stderr_fd_(options.stderr_fd),
      now_(std::move(options.now)),
      zone_(options.zone) {
  if (options.file) {
    file_ = std::move(options.file->file);
    bytes_written_ = options.file->length;
  }
}

bool FileLogger::log_enabled(log::Level level, std::string_view target) const {
  return crashlog::log_enabled(max_level_, level, target);
}

void FileLogger::write_log_line(const log::Record& record) {
  if (!log_enabled(record.level, record.target)) return;
  // Redacted before escaping, so the redactor sees the text as it was logged.
  std::string line =
      redact(format_log_line(local_time_text(now_(), zone_), record.level, record.target, record.message));
  escape_controls(line);
  line.push_back('\n');
  core::write_all(stderr_fd_, line);
  append_to_file(line);
}

void FileLogger::flush_log() { std::scoped_lock lock(mutex_); }

bool FileLogger::has_file() const {
  std::scoped_lock lock(mutex_);
  return file_.is_open();
}

std::uint64_t FileLogger::bytes_written() const {
  std::scoped_lock lock(mutex_);
  return bytes_written_;
}

void FileLogger::append_to_file(std::string_view line) {
  std::scoped_lock lock(mutex_);
  if (!file_.is_open()) return;
  // Count what reached the file, so the size test never needs to ask the file system.
  bytes_written_ += file_.append(line);
  if (file_.is_open() && bytes_written_ > kRotateAfterBytes) rotate();
}

void FileLogger::rotate() {
  file_.close();
  shift_older_logs(logs_dir_);
  auto reopened = open_log_file(logs_dir_);
  if (!reopened) return;  // file logging stays off for the rest of the run
  file_ = std::move(reopened->file);
  bytes_written_ = reopened->length;
}

}  // namespace ombrel::crashlog
