/*
 * Serves the crash and report commands by handing each to the worker's diagnostics functions.
 * Showing or dismissing the recorded crash needs just the data folder, while sending a report
 * takes the guarded worker state itself.
 */
#include "panel/diagnostics_commands.hpp"

namespace ombrel::panel {
namespace {

using app::AppHandle;

// Returns a copy, so the lock is released before the caller touches the disk.
std::filesystem::path data_dir_of(const AppHandle& app) { return app->worker_state->lock()->data_dir; }

}  // namespace

std::optional<crashlog::CrashMarker> get_last_crash(const AppHandle& app) {
  return worker::get_last_crash(data_dir_of(app));
}

void dismiss_last_crash(const AppHandle& app) { worker::dismiss_last_crash(data_dir_of(app)); }

worker::ReportOutcome send_last_crash_report(const AppHandle& app) {
  return worker::send_last_crash_report(*app->worker_state);
}

worker::ReportOutcome send_crash_report(const AppHandle& app, std::string_view message,
                                        std::optional<std::string_view> stack) {
  return worker::send_crash_report(*app->worker_state, message, stack);
}

worker::ReportOutcome notices_send_report(const AppHandle& app, std::string_view notice_id) {
  return worker::notices_send_report(*app->worker_state, notice_id);
}

}  // namespace ombrel::panel
