// The crash report: what the backend function "worker-crash-report" receives about a recorded crash or a
// failure of the panel page. Everything in it is redacted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"
#include "crashlog/crash_marker.hpp"

namespace ombrel::crashlog {

// The kind of a report about the panel page itself.
inline constexpr std::string_view kKindFrontend = "frontend";

struct CrashReport {
  std::string app_version;
  std::string os;
  // "panic", "sidecar" or "frontend".
  std::string kind;
  std::string message;
  std::vector<std::string> backtrace;
  std::vector<std::string> log_tail;
  // This computer's device id; null when it was never paired.
  std::optional<std::string> device_id;

  bool operator==(const CrashReport&) const = default;

  static constexpr auto json_record() {
    using json::required;
    return json::record(
        "CrashReport", required("app_version", &CrashReport::app_version), required("os", &CrashReport::os),
        required("kind", &CrashReport::kind), required("message", &CrashReport::message),
        required("backtrace", &CrashReport::backtrace), required("log_tail", &CrashReport::log_tail),
        json::optional("device_id", &CrashReport::device_id));
  }
};

// A report of a recorded crash: the marker's version, platform, kind, message and backtrace (already
// redacted there), and the log tail taken now.
CrashReport build_report(const CrashMarker& marker, const std::filesystem::path& logs_dir,
                         std::optional<std::string> device_id);

// A report of the page's own failure: its message redacted, its stack split into redacted lines (no stack
// gives none), this build's version and the log tail taken now.
CrashReport page_report(std::string_view message, std::optional<std::string_view> stack,
                        const std::filesystem::path& logs_dir, std::optional<std::string> device_id);

}  // namespace ombrel::crashlog
