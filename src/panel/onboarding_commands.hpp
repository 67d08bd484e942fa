// The onboarding checklist's commands and the Google sign-in window (onboarding/onboarding.hpp), served
// from App; all but get_onboarding_checklist push. They block on the disk: run them as tasks, never on
// the main thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "onboarding/onboarding.hpp"

namespace ombrel::panel {

onboarding::OnboardingContext onboarding_context(const app::AppHandle& app);
std::vector<onboarding::ChecklistItem> get_onboarding_checklist(const app::AppHandle& app);
void dismiss_onboarding(const app::AppHandle& app);
void dismiss_google_signin_nudge(const app::AppHandle& app);
std::expected<void, std::string> open_google_signin(const app::AppHandle& app);

}  // namespace ombrel::panel
