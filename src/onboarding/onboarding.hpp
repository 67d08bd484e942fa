// Onboarding: the checklist the panel shows right after pairing, the two flags that hide the onboarding
// screen and the Google sign-in nudge, and the sign-in window in the worker's own browser.
//
//   build_checklist(facts)          the five rows for what was found (pure, so every case is a table row)
//   gather_facts(context)           what the rows look at on this computer
//   get_onboarding_checklist(ctx)   both; changes nothing
//   dismiss_onboarding(ctx)         onboarding_seen, saved, state pushed
//   dismiss_google_signin_nudge     google_signin_nudge_seen, the same way
//   open_google_signin(ctx)         starts open_signin.py on slot 0's profile and marks the nudge seen
//
// The rows stand in for a Mac's checks on Linux: the code signature becomes whether the program on disk is
// the one running and how it is kept up to date, the keychain is the desktop's Secret Service keyring,
// Google Chrome is looked for where Linux installs it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browsers_dir.hpp"
#include "core/json/codec.hpp"
#include "core/json/record.hpp"
#include "core/runtime/guarded.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::onboarding {

// The public page from which Google Chrome is downloaded.
inline constexpr std::string_view kChromeDownloadUrl = "https://www.google.com/chrome/";

inline constexpr std::string_view kBrowserNotInstalled = "the bundled browser is not installed yet";
inline constexpr std::string_view kSigninNotOpened = "could not open the sign-in window";

// "checking" is the page's own placeholder; the checklist never produces it.
enum class ChecklistStatus : std::uint8_t { Ok, Warn, Fail, Checking };

constexpr auto json_enum(json::tag<ChecklistStatus>) {
  return json::enumeration<ChecklistStatus>("ChecklistStatus", {"ok", "warn", "fail", "checking"});
}

struct ChecklistItem {
  std::string label;
  ChecklistStatus status = ChecklistStatus::Ok;
  std::string detail;
  std::optional<std::string> action_label;
  std::optional<std::string> action_url;

  bool operator==(const ChecklistItem&) const = default;

  static constexpr auto json_record() {
    using json::required;
    return json::record("ChecklistItem", required("label", &ChecklistItem::label),
                        required("status", &ChecklistItem::status),
                        required("detail", &ChecklistItem::detail),
                        json::optional("action_label", &ChecklistItem::action_label),
                        json::optional("action_url", &ChecklistItem::action_url));
  }
};

// How the running program is installed.
enum class ProgramState : std::uint8_t {
  SelfUpdating,    // a per-user install that updates itself from signed packages
  PackageManaged,  // anywhere else: the system's package manager (or a build) keeps it
  Replaced,        // the file that started was replaced or removed while it runs
};

struct ChecklistFacts {
  ProgramState program = ProgramState::PackageManaged;
  bool paired = false;
  browser::ChromePresence chrome;
  // The engine folder holds ENGINE_COMMIT.
  bool engine_present = false;
};

std::vector<ChecklistItem> build_checklist(const ChecklistFacts& facts);

// What the commands work with; the application builds it from App.
struct OnboardingContext {
  core::Guarded<worker::WorkerState>& state;
  std::optional<std::filesystem::path> resource_dir;
  std::function<void()> push_state;
};

// The running executable's state, from the path /proc/self/exe names.
ProgramState program_state(const std::filesystem::path& executable_link_target);

ChecklistFacts gather_facts(const OnboardingContext& context);
std::vector<ChecklistItem> get_onboarding_checklist(const OnboardingContext& context);
void dismiss_onboarding(const OnboardingContext& context);
void dismiss_google_signin_nudge(const OnboardingContext& context);
// Null once the window is started, or "the bundled browser is not installed yet" / "could not open the
// sign-in window" with the nudge left as it was.
std::expected<void, std::string> open_google_signin(const OnboardingContext& context);

// The sign-in script: OMBREL_OPEN_SIGNIN, else RESOURCES/sidecar/open_signin.py (in developer builds the
// relative "sidecar/open_signin.py" when there is no such file).
std::filesystem::path signin_script(const std::optional<std::filesystem::path>& resources);

}  // namespace ombrel::onboarding
