// The diagnostics subsystem's panel commands, served from App, for the command table to call. Each
// replies null (nothing or an empty success) or a record, or an error code. They block on the network or
// the disk: run them as tasks, never on the main thread.
//
//   get_last_crash, dismiss_last_crash,            the recorded crash: show it, dismiss it, send it
//   send_last_crash_report, send_crash_report,     (worker/diagnostics/crash_reports.hpp)
//   notices_send_report
//   install_update, snooze_update                  the offered update (update/updates.hpp); they push
//   get_onboarding_checklist, dismiss_onboarding,  onboarding and the Google sign-in window
//   dismiss_google_signin_nudge, open_google_signin (onboarding/onboarding.hpp); they push but the first
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crashlog/crash_marker.hpp"
#include "lib/app.hpp"
#include "onboarding/onboarding.hpp"
#include "update/updates.hpp"
#include "worker/diagnostics/crash_reports.hpp"

namespace ombrel::panel {

std::optional<crashlog::CrashMarker> get_last_crash(const lib::AppHandle& app);
void dismiss_last_crash(const lib::AppHandle& app);
worker::ReportOutcome send_last_crash_report(const lib::AppHandle& app);
worker::ReportOutcome send_crash_report(const lib::AppHandle& app, std::string_view message,
                                        std::optional<std::string_view> stack);
worker::ReportOutcome notices_send_report(const lib::AppHandle& app, std::string_view notice_id);

std::expected<void, std::string> install_update(const lib::AppHandle& app);
void snooze_update(const lib::AppHandle& app);

onboarding::OnboardingContext onboarding_context(const lib::AppHandle& app);
std::vector<onboarding::ChecklistItem> get_onboarding_checklist(const lib::AppHandle& app);
void dismiss_onboarding(const lib::AppHandle& app);
void dismiss_google_signin_nudge(const lib::AppHandle& app);
std::expected<void, std::string> open_google_signin(const lib::AppHandle& app);

}  // namespace ombrel::panel
