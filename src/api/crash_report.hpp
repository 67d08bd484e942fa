// The crash-report call: one POST of a crash report to the edge function "worker-crash-report".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "api/backend_paths.hpp"
#include "api/client.hpp"
#include "crashlog/crash_report.hpp"

namespace ombrel::api {

// The reply: any object with a boolean "ok" counts as taken, whatever its value.
struct CrashReportResponse {
  bool ok = false;
  static constexpr auto json_record() {
    return json::record("CrashReportResponse", json::required("ok", &CrashReportResponse::ok));
  }
};

// Sends the report once and never again: a report is not worth a second copy on the backend, and a
// failure goes back to the person. Without a device token nothing is sent ("E_DEVICE_TOKEN_INVALID").
std::expected<void, ApiError> post_crash_report(const ApiClient& client, const crashlog::CrashReport& report);

}  // namespace ombrel::api
