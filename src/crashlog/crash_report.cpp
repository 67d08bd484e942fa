/*
 * Both builders fill CrashReport by position, so the order of the values must follow the order of
 * the struct's fields. The log tail is read during the call.
 */
#include "crashlog/crash_report.hpp"

#include "core/identity.hpp"
#include "crashlog/log_tail.hpp"
#include "crashlog/redact.hpp"

namespace ombrel::crashlog {

CrashReport build_report(const CrashMarker& marker, const std::filesystem::path& logs_dir,
                         std::optional<std::string> device_id) {
  return {marker.app_version, marker.os,          marker.kind,         marker.message,
          marker.backtrace,   log_tail(logs_dir), std::move(device_id)};
}

CrashReport page_report(std::string_view message, std::optional<std::string_view> stack,
                        const std::filesystem::path& logs_dir, std::optional<std::string> device_id) {
  // A missing stack counts as empty text. The split comes first, so redact gets one line at a
  // time.
  std::vector<std::string> backtrace = split_lines(stack.value_or(""));
  for (auto& line : backtrace) line = redact(line);
  return {std::string(identity::kVersion),
          std::string(kMarkerOs),
          std::string(kKindFrontend),
          redact(message),
          std::move(backtrace),
          log_tail(logs_dir),
          std::move(device_id)};
}

}  // namespace ombrel::crashlog
