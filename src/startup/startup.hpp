// The program's start: logging, the data directory, the settings, the device token, the backend client and
// the shared state, then the window shell's loop with the handlers registered.
//
//   install_logging          steps 1 to 4: log level, file logger, fatal-error hook
//   start_worker             steps 5 to 13: everything App is made of, and what set-up receives
//   make_app                 App from its parts and the platform services
//   run_shell                steps 14 and 17: the handlers registered, the loop run
//   run                      all of it for the real process; never returns
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string_view>

#include "api/http_client.hpp"
#include "app/app.hpp"
#include "config/config.hpp"
#include "keychain/keychain.hpp"
#include "platform/power.hpp"
#include "platform/result.hpp"
#include "startup/setup.hpp"

namespace ombrel::startup {

// The command-line switch that removes the application's keychain items and exits.
inline constexpr std::string_view kUninstallCleanupSwitch = "--uninstall-cleanup";

// Whether any argument (the program's own path included) is exactly the clean-up switch.
bool wants_uninstall_cleanup(int argc, const char* const* argv);

// Installs the file logger at the level the environment sets (logs go to standard error too) and the
// fatal-error hook.
void install_logging(const std::filesystem::path& data_dir);

struct StartOptions {
  std::filesystem::path data_dir;
  std::shared_ptr<keychain::Keychain> keychain;
  platform::PowerManager* power = nullptr;
  const core::Clock* clock = &core::real_clock();
  // Builds the process's one HTTP client.
  std::function<std::expected<std::shared_ptr<api::HttpTransport>, std::string>()> make_http_client;
};

// What start-up made: App's handles, the process's HTTP client, and the values set-up receives.
struct StartedWorker {
  app::AppParts parts;
  std::shared_ptr<api::HttpTransport> http;
  PendingTokenRead pending_read;
  std::optional<config::PanelPosition> saved_position;
};

// Creates and sweeps the data directory, reads the settings, reads the device token (waiting at most
// the keychain wait), builds the backend context, the worker state, the empty sidecar pool and the
// keep-awake guard. Ends the process when the HTTP client can't be built.
StartedWorker start_worker(const StartOptions& options);

app::AppHandle make_app(app::Services services, app::Timings timings, app::Collaborators collaborators,
                        app::AppParts parts);

// Registers the invoke, set-up, window-event and run-event handlers and runs the shell's loop on the
// calling thread; the loop's exit code, or the error that kept it from running.
platform::Result<std::int32_t> run_shell(const app::AppHandle& app, PendingTokenRead pending_read,
                                         std::optional<config::PanelPosition> saved_position);

// Writes the fatal error through the fatal-error hook and ends the process abnormally.
[[noreturn]] void fatal_error(std::string_view message,
                              std::source_location where = std::source_location::current());

}  // namespace ombrel::startup
