/*
 * Builds the setup checklist and handles the actions around it: dismissing hints and opening the
 * sign-in window. For the checklist, gather_facts reads the system and the shared state, and
 * build_checklist turns those facts into rows without touching either. The dismissals and a
 * successful sign-in launch go through set_flag, which changes the config under the state lock,
 * saves it and then pushes the new state. Opened windows are kept in a global list with its own
 * mutex, separate from the state lock.
 */
#include "onboarding/onboarding.hpp"

#include <cstdlib>
#include <mutex>

#include "config/config.hpp"
#include "core/log/log.hpp"
#include "core/process/child.hpp"
#include "platform/updater/install_layout.hpp"
#include "sidecar/paths.hpp"
#include "sidecar/spawn.hpp"

namespace ombrel::onboarding {
namespace {

namespace fs = std::filesystem;

ChecklistItem program_row(ProgramState program) {
  const std::string label = "Ombrel Worker is installed";
  switch (program) {
    case ProgramState::SelfUpdating:
      return {label, ChecklistStatus::Ok,
              "Installed for you. Updates arrive signed and are checked before they install.", std::nullopt,
              std::nullopt};
    case ProgramState::PackageManaged:
      return {label, ChecklistStatus::Ok,
              "Installed on this computer; its package manager keeps it up to date.", std::nullopt,
              std::nullopt};
    // Leaves the switch for the warning below, the only row here that asks the person to act.
    case ProgramState::Replaced:
      break;
  }
  return {label, ChecklistStatus::Warn,
          "Ombrel Worker was updated or removed while it ran — quit it and open it again.", std::nullopt,
          std::nullopt};
}

ChecklistItem pairing_row(bool paired) {
  if (paired) return {"Paired with your account", ChecklistStatus::Ok, "This computer is paired.", {}, {}};
  return {"Paired with your account", ChecklistStatus::Fail,
          "Not paired yet — enter the code from your phone.", std::nullopt, std::nullopt};
}

// Judged from the pairing alone: no keychain read happens here, so showing the checklist cannot
// itself raise an unlock prompt.
ChecklistItem keyring_row(bool paired) {
  if (paired) {
    return {
        "Keyring access granted", ChecklistStatus::Ok,
        "Readable without a prompt. If the password prompt ever asks to unlock your keyring again, unlock "
        "it — it should only happen after you sign in.",
        std::nullopt, std::nullopt};
  }
  return {"Keyring access granted", ChecklistStatus::Warn,
          "Not confirmed yet. If the password prompt asks to unlock your keyring, unlock it.", std::nullopt,
          std::nullopt};
}

// Three cases in order: app and profile, app only, no app. A profile left behind without the app
// still gets the download row. None of them is a Fail, since Chrome is optional.
ChecklistItem chrome_row(const browser::ChromePresence& chrome) {
  const std::string label = "Google Chrome is installed";
  if (chrome.app_installed && chrome.profile_present) {
    return {label, ChecklistStatus::Ok,
            "Ombrel brings its own browser to fill out forms — it never opens or changes your Chrome. On "
            "some job "
            "sites, having Chrome signed into Google still helps prove you're a real person.",
            std::nullopt, std::nullopt};
  }
  if (chrome.app_installed) {
    return {label, ChecklistStatus::Warn,
            "Found, but your Chrome profile could not be read yet — open Chrome at least once.", std::nullopt,
            std::nullopt};
  }
  return {
      label, ChecklistStatus::Warn,
      "Ombrel works best with Google Chrome. Some job sites check with Google that you are a real person. "
      "Chrome makes that pass. You can still apply without it, but a few sites may say no. Signed into "
      "Google "
      "in Chrome? Even better.",
      "Get Chrome", std::string(kChromeDownloadUrl)};
}

ChecklistItem engine_row(bool present) {
  if (present)
    return {"Application engine is installed", ChecklistStatus::Ok, "Installed and ready.", {}, {}};
  return {"Application engine is installed", ChecklistStatus::Fail,
          "Missing from this build — reinstall Ombrel Worker.", std::nullopt, std::nullopt};
}

// The member pointer selects which flag is raised, so both dismissals share one path. The inner
// block releases the state lock before push_state runs; change and save stay under it together, so
// no other holder of the lock can alter the config between them.
void set_flag(const OnboardingContext& context, bool config::Config::*flag) {
  {
    auto state = context.state.lock();
    state->config.*flag = true;
    config::save(state->config, state->data_dir);
  }
  context.push_state();
}

// Sign-in windows the person opened: kept so that each is reaped once it closes, and none outlives the
// worker (dropping a child ends its process group).
std::mutex g_windows_mutex;
std::vector<core::Child> g_windows;

void keep_window(core::Child child) {
  const std::scoped_lock lock(g_windows_mutex);
  // try_wait has three results: an error drops the window, an exit status drops it as finished,
  // and an empty value means it still runs and stays. The sweep happens each time another window
  // is added.
  std::erase_if(g_windows, [](core::Child& window) {
    const auto exited = window.try_wait();
    return !exited || exited->has_value();
  });
  g_windows.push_back(std::move(child));
}

}  // namespace

// The order here is the order of the rows. The paired fact feeds two of them, so pairing and
// keyring change together.
std::vector<ChecklistItem> build_checklist(const ChecklistFacts& facts) {
  return {program_row(facts.program), pairing_row(facts.paired), keyring_row(facts.paired),
          chrome_row(facts.chrome), engine_row(facts.engine_present)};
}

// Linux appends " (deleted)" to the link target of a running program whose file was unlinked, as
// happens when an update swaps it. The existence test covers a path that is gone without that
// mark, and a failed lookup also counts as Replaced. Only a file still in place is then sorted by
// whether find_install recognises its location.
ProgramState program_state(const fs::path& executable_link_target) {
  const std::string text = executable_link_target.string();
  std::error_code error;
  if (text.ends_with(" (deleted)") || !fs::exists(executable_link_target, error))
    return ProgramState::Replaced;
  return platform::find_install(executable_link_target) ? ProgramState::SelfUpdating
                                                        : ProgramState::PackageManaged;
}

ChecklistFacts gather_facts(const OnboardingContext& context) {
  ChecklistFacts facts;
  // The lock lasts for this statement only, so the file system lookups below do not hold up other
  // users of the state.
  facts.paired = context.state.lock()->api.device_token().has_value();
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  // An unreadable link says nothing about the program, so it gets the row without a warning.
  facts.program = error ? ProgramState::PackageManaged : program_state(executable);
  facts.chrome = browser::chrome_present();
  // The engine counts as present when its ENGINE_COMMIT file exists; a lookup error reads as
  // missing.
  facts.engine_present = fs::exists(sidecar::engine_dir(context.resource_dir) / "ENGINE_COMMIT", error);
  return facts;
}

std::vector<ChecklistItem> get_onboarding_checklist(const OnboardingContext& context) {
  return build_checklist(gather_facts(context));
}

void dismiss_onboarding(const OnboardingContext& context) {
  set_flag(context, &config::Config::onboarding_seen);
}

void dismiss_google_signin_nudge(const OnboardingContext& context) {
  set_flag(context, &config::Config::google_signin_nudge_seen);
}

// The environment variable wins in every build, and its path is returned without checking that it
// exists. A developer build falls back to a path relative to the working directory when the
// bundled script is absent; other builds return the bundled path regardless, so a missing script
// shows up only once the interpreter runs.
fs::path signin_script(const std::optional<fs::path>& resources) {
  if (const char* variable = std::getenv("OMBREL_OPEN_SIGNIN")) return variable;
  const fs::path bundled = resources.value_or(fs::path()) / "sidecar" / "open_signin.py";
#ifdef OMBREL_DEVELOPER_BUILD
  std::error_code error;
  if (!resources || !fs::exists(bundled, error)) return fs::path("sidecar") / "open_signin.py";
#endif
  return bundled;
}

std::expected<void, std::string> open_google_signin(const OnboardingContext& context) {
  // Copied out so that the lock is free during the launch and when set_flag takes it again below.
  const fs::path data_dir = context.state.lock()->data_dir;
  const std::string interpreter = sidecar::interpreter_path(context.resource_dir);
  const fs::path script = signin_script(context.resource_dir);
  // Tested before the spawn, because a missing browser would otherwise surface only inside the
  // child, whose output is discarded.
  if (!sidecar::installed_browsers_dir(data_dir)) return std::unexpected(std::string(kBrowserNotInstalled));

  core::Command command = sidecar::python_command(interpreter, data_dir);
  command.arg(script.string()).arg(sidecar::profile_dir(data_dir, 0).string());
  command.set_stdin(core::Stdio::Null).set_stdout(core::Stdio::Null).set_stderr(core::Stdio::Null);
  auto child = core::Child::spawn(command);
  if (!child) {
    log::warn(log::target::kOnboarding, "the sign-in window could not start: {}", child.error().message);
    return std::unexpected(std::string(kSigninNotOpened));
  }
  // The child must move into the list: destroyed at the end of this function, it would take the
  // window down with it.
  keep_window(std::move(*child));
  // Reached only after a successful spawn, so a failed attempt leaves the nudge flag as it was.
  set_flag(context, &config::Config::google_signin_nudge_seen);
  return {};
}

}  // namespace ombrel::onboarding
