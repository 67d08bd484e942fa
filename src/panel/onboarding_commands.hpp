// The onboarding checklist's commands and the Google sign-in window (onboarding/onboarding.hpp), served
// from App; all but get_onboarding_checklist push. They block on the disk: run them as tasks, never on
// the main thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "onboarding/onboarding.hpp"

namespace ombrel::panel {

onboarding::OnboardingContext onboarding_context(const lib::AppHandle& app);
std::vector<onboarding::ChecklistItem> get_onboarding_checklist(const lib::AppHandle& app);
void dismiss_onboarding(const lib::AppHandle& app);
void dismiss_google_signin_nudge(const lib::AppHandle& app);
std::expected<void, std::string> open_google_signin(const lib::AppHandle& app);

}  // namespace ombrel::panel
