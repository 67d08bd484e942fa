// The panel's crash-report commands. Nothing is sent on its own: the person sees the recorded crash and
// decides. Each command replies null or a record on success and an error code on failure.
//
//   get_last_crash           the marker, or nothing
//   dismiss_last_crash       deletes the marker
//   send_last_crash_report   sends the marker ("E_NO_CRASH_RECORDED" without one)
//   send_crash_report        sends a report about the panel page itself
//   notices_send_report      sends the marker from an engine-crash notice ("E_NOT_FOUND" without one)
//
// A report is sent once (no retry). A sent marker is deleted; one that could not be sent stays for a
// later try, after a restart too. Sends of the marker run one at a time, so two quick clicks send it once.
// None of them pushes the state.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/guarded.hpp"
#include "crashlog/crash_marker.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

inline constexpr std::string_view kNoCrashRecorded = "E_NO_CRASH_RECORDED";
inline constexpr std::string_view kNoticeNotFound = "E_NOT_FOUND";

// Null on success, else the error code (E_… of the backend call passed through unchanged).
using ReportOutcome = std::expected<void, std::string>;

std::optional<crashlog::CrashMarker> get_last_crash(const std::filesystem::path& data_dir);
void dismiss_last_crash(const std::filesystem::path& data_dir);

ReportOutcome send_last_crash_report(core::Guarded<WorkerState>& state);
ReportOutcome send_crash_report(core::Guarded<WorkerState>& state, std::string_view message,
                                std::optional<std::string_view> stack);
// On success the notice is marked read; on failure marker and notice stay as they were.
ReportOutcome notices_send_report(core::Guarded<WorkerState>& state, std::string_view notice_id);

}  // namespace ombrel::worker
