#include "panel/diagnostics_commands.hpp"

#include "lib/update_host.hpp"

namespace ombrel::panel {
namespace {

using lib::AppHandle;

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

std::expected<void, std::string> install_update(const AppHandle& app) {
  return update::install_update(lib::update_context(app));
}

void snooze_update(const AppHandle& app) { update::snooze_update(lib::update_context(app)); }

onboarding::OnboardingContext onboarding_context(const AppHandle& app) {
  return {*app->worker_state, app->collaborators().resource_dir(),
          [app] { app->collaborators().push_state(app); }};
}

std::vector<onboarding::ChecklistItem> get_onboarding_checklist(const AppHandle& app) {
  return onboarding::get_onboarding_checklist(onboarding_context(app));
}

void dismiss_onboarding(const AppHandle& app) { onboarding::dismiss_onboarding(onboarding_context(app)); }

void dismiss_google_signin_nudge(const AppHandle& app) {
  onboarding::dismiss_google_signin_nudge(onboarding_context(app));
}

std::expected<void, std::string> open_google_signin(const AppHandle& app) {
  return onboarding::open_google_signin(onboarding_context(app));
}

}  // namespace ombrel::panel
