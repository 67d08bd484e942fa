/*
 * Makes a single attempt through the non-retrying edge call; the reply must parse, but its content
 * is dropped and success carries no value.
 */
#include "api/crash_report.hpp"

#include "api/edge_call.hpp"

namespace ombrel::api {

std::expected<void, ApiError> post_crash_report(const ApiClient& client,
                                                const crashlog::CrashReport& report) {
  auto reply = edge_call<CrashReportResponse>(client, kCrashReportFunction, report, kNeedsDeviceToken);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace ombrel::api
