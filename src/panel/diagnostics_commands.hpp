// The diagnostics subsystem's panel commands (the recorded crash and the reports), served from App. Each
// replies null (nothing or an empty success) or a record, or an error code. They block on the network or
// the disk: run them as tasks, never on the main thread.
//
//   get_last_crash, dismiss_last_crash,            the recorded crash: show it, dismiss it, send it
//   send_last_crash_report, send_crash_report,     (worker/diagnostics/crash_reports.hpp)
//   notices_send_report
#pragma once

#include <optional>
#include <string_view>

#include "app/app.hpp"
#include "crashlog/crash_marker.hpp"
#include "worker/diagnostics/crash_reports.hpp"

namespace ombrel::panel {

std::optional<crashlog::CrashMarker> get_last_crash(const app::AppHandle& app);
void dismiss_last_crash(const app::AppHandle& app);
worker::ReportOutcome send_last_crash_report(const app::AppHandle& app);
worker::ReportOutcome send_crash_report(const app::AppHandle& app, std::string_view message,
                                        std::optional<std::string_view> stack);
worker::ReportOutcome notices_send_report(const app::AppHandle& app, std::string_view notice_id);

}  // namespace ombrel::panel
