/*
 * Adapts the application handle to the context the onboarding functions take, building a new one
 * for each call and passing their results back unchanged.
 */
#include "panel/onboarding_commands.hpp"

namespace ombrel::panel {

onboarding::OnboardingContext onboarding_context(const app::AppHandle& app) {
  // The push callback captures the handle by value, so it does not depend on the caller's
  // reference.
  return {*app->worker_state, app->collaborators().resource_dir(),
          [app] { app->collaborators().push_state(app); }};
}

std::vector<onboarding::ChecklistItem> get_onboarding_checklist(const app::AppHandle& app) {
  return onboarding::get_onboarding_checklist(onboarding_context(app));
}

void dismiss_onboarding(const app::AppHandle& app) {
  onboarding::dismiss_onboarding(onboarding_context(app));
}

void dismiss_google_signin_nudge(const app::AppHandle& app) {
  onboarding::dismiss_google_signin_nudge(onboarding_context(app));
}

std::expected<void, std::string> open_google_signin(const app::AppHandle& app) {
  return onboarding::open_google_signin(onboarding_context(app));
}

}  // namespace ombrel::panel
