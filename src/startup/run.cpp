#include "startup/run.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/data_dir.hpp"
#include "core/identity.hpp"
#include "core/log/log.hpp"
#include "keychain/keychain.hpp"
#include "keychain/store.hpp"
#include "platform/gtk/gtk_window_shell.hpp"
#include "platform/panel_assets.hpp"
#include "platform/services/gio_opener.hpp"
#include "platform/services/gtk_file_dialog.hpp"
#include "platform/services/logind_power.hpp"
#include "platform/services/polkit_owner_auth.hpp"
#include "startup/defaults.hpp"
#include "startup/generated_context.hpp"
#include "startup/startup.hpp"

namespace ombrel::startup {
namespace {

std::shared_ptr<keychain::Keychain> process_keychain() {
  return std::make_shared<keychain::Keychain>(keychain::make_secret_service_store(), core::real_clock(),
                                              std::string(identity::kAppIdentifier));
}

[[noreturn]] void end_process(int status) {
  log::flush();
  std::fflush(nullptr);
  // Threads left waiting on the keychain or the network must not hold up the end.
  ::_exit(status);
}

}  // namespace

void uninstall_cleanup() {
  // The clean-up runs without a logger: it ends with status 0 whatever the keychain answers, and a
  // session with no keychain to reach (an uninstaller's) has nothing to report.
  log::set_max_level(log::Level::Off);
  process_keychain()->clear_all();
  end_process(0);
}

void run(int argc, char** argv) {
  // A second start hands over to the running worker before it sweeps, reads the keychain or logs. When
  // the claim can't be made (no display), the shell reports that as it runs.
  auto instance = platform::InstanceClaim::claim(std::string(identity::kAppIdentifier));
  if (instance && (*instance)->remote()) end_process(0);

  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  // The panel's page loads in its hidden window while the worker starts: its web process starts and
  // reads the page meanwhile, and its first calls wait for set-up. A context that can't be built is
  // reported below, where the start reports it.
  std::optional<std::expected<GeneratedContext, std::string>> context;
  const bool context_built = run_on_large_stack([&] { context = generated_context(assets::panel()); });
  std::unique_ptr<platform::GtkWindowShell> shell;
  if (context_built && *context && instance) {
    platform::ShellOptions settings = shell_options(**context, arguments);
    settings.instance = *instance;
    shell = std::make_unique<platform::GtkWindowShell>(std::move(settings));
    (void)shell->open_windows();
  }

  const std::filesystem::path data_dir = config::data_dir();
  install_logging(data_dir);

  const auto keychain = process_keychain();
  platform::LogindPowerManager power;
  app::Runtime runtime;
  StartOptions options;
  options.data_dir = data_dir;
  options.keychain = keychain;
  options.power = &power;
  options.make_http_client = [] { return api::make_http_client(api::shared_http_settings()); };
  StartedWorker started = start_worker(options);

  if (!context_built) fatal_error("could not start the thread that builds the generated context");
  if (!*context) {
    std::fprintf(stderr, "the generated context failed during creation: %s\n", context->error().c_str());
    end_process(101);
  }
  if (!shell) {
    platform::ShellOptions settings = shell_options(**context, std::move(arguments));
    if (instance) settings.instance = std::move(*instance);
    shell = std::make_unique<platform::GtkWindowShell>(std::move(settings));
  }
  platform::GioOpener opener;
  platform::GtkFileDialog file_dialog(*shell);
  platform::PolkitOwnerAuthenticator owner_auth;
  app::Services services{
      shell.get(), &opener, &file_dialog, &power, keychain.get(), &runtime, &app::real_process_control(),
      &owner_auth};
  const app::AppHandle app =
      make_app(services, app::Timings{}, default_collaborators(), std::move(started.parts));

  const auto status = run_shell(app, std::move(started.pending_read), started.saved_position);
  if (!status) fatal_error("error while building the Ombrel worker: " + status.error());
  if (*status == platform::kRestartExitCode) {
    log::flush();
    platform::restart_now(shell->process_environment());
  }
  end_process(*status);
}

}  // namespace ombrel::startup
