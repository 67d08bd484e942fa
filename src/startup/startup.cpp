#include "startup/startup.hpp"

#include <cstdio>

#include "app/engine_host.hpp"
#include "app/shutdown.hpp"
#include "awake/keep_awake.hpp"
#include "config/data_dir.hpp"
#include "config/sweep.hpp"
#include "core/log/log.hpp"
#include "crashlog/crashlog.hpp"
#include "sidecar/pool.hpp"
#include "startup/window_events.hpp"
#include "worker/diagnostics/engine_crash.hpp"
#include "worker/pairing/give_back.hpp"
#include "worker/pairing/owed_unpair.hpp"
#include "worker/pairing/unpair_record.hpp"

namespace ombrel::startup {

bool wants_uninstall_cleanup(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == kUninstallCleanupSwitch) return true;
  }
  return false;
}

void install_logging(const std::filesystem::path& data_dir) {
  const log::Level level = log::level_from_environment();
  crashlog::FileLogger::Options options;
  options.max_level = level;
  options.logs_dir = data_dir / "logs";
  options.zone = crashlog::local_zone();
  if (auto opened = crashlog::open_log_file(options.logs_dir)) {
    options.file = std::move(*opened);
  } else {
    std::fprintf(stderr, "crashlog: could not open worker.log, file logging is off: %s\n",
                 opened.error().message().c_str());
  }
  const crashlog::FatalHookSettings hook{.data_dir = data_dir,
                                         .log_file = options.logs_dir / crashlog::kLogFileName,
                                         .log_off = level == log::Level::Off,
                                         .zone = options.zone};
  log::install(std::make_shared<crashlog::FileLogger>(std::move(options)));
  log::set_max_level(level);
  crashlog::install_fatal_hook(hook);
}

void fatal_error(std::string_view message, std::source_location where) {
  crashlog::fatal_error(message, where);
}

namespace {

// An unpair left unfinished is finished before the device token is read: while it stays owed this computer
// starts unpaired, whatever the keychain holds, and the token is not even read. No other task runs yet, so
// the job-site passwords need no locks but these.
void read_device_token(core::Guarded<worker::WorkerState>& state, const keychain::Keychain& keychain,
                       PendingTokenRead& pending_read) {
  const std::filesystem::path data_dir = state.lock()->data_dir;
  if (worker::unpair_owed(data_dir)) {
    portal::PortalLocks locks;
    const portal::PortalEnv passwords{data_dir, keychain, *state.lock()->clock, locks};
    if (!worker::finish_owed_unpair({state, &passwords}).none()) return;
  }
  keychain::TimedRead read = keychain.read_device_token_bounded();
  if (read.kind == keychain::TimedRead::Kind::TimedOut) {
    pending_read = std::move(read.late);
  } else if (read.kind == keychain::TimedRead::Kind::Value) {
    core::SecretText token(std::move(read.value));
    auto guard = state.lock();
    // A token kept only to be given back is never used for anything else: its copy here goes once it is.
    if (worker::let_go(*guard, worker::token_fingerprint(*token))) {
      log::warn(log::target::kLib, "the keychain's device token is one being given back; starting unpaired");
      worker::owe_give_back(*guard, std::move(token), {},
                            "the keychain's device token is one being given back", true);
      return;
    }
    worker::begin_pairing(*guard, std::move(token));
    guard->run.stage = worker::WorkStage::Idle;
  }
}

}  // namespace

StartedWorker start_worker(const StartOptions& options) {
  const core::Clock& clock = *options.clock;
  config::create_data_dirs(options.data_dir);
  config::sweep_data_dir(options.data_dir, clock.wall_now());
  config::Config settings = config::load(options.data_dir);

  StartedWorker started;
  auto http = options.make_http_client();
  if (!http) fatal_error("could not build the HTTP client");
  started.http = std::move(*http);
  auto services = std::make_shared<api::ApiServices>();
  services->clock = &clock;
  services->keychain = options.keychain;
  // The device token joins the client below, once it is known to belong to a pairing that holds.
  api::ApiClient api = api::make_api_client(settings.api_base, std::nullopt, settings.anon_key, started.http,
                                            std::move(services));
  started.saved_position = settings.panel_position;
  const bool keep_awake = settings.keep_awake;
  const std::uint64_t max_holds = std::min(settings.max_holds, app::kMaxHoldsLimit);
  auto shared_state = std::make_shared<core::Guarded<worker::WorkerState>>(
      worker::new_state(std::move(settings), std::move(api), clock, options.data_dir));
  read_device_token(*shared_state, *options.keychain, started.pending_read);

  auto environment = std::make_shared<sidecar::SidecarEnvironment>();
  environment->data_dir = options.data_dir;
  environment->clock = &clock;
  environment->write_crash_marker = worker::engine_crash_writer(options.data_dir, shared_state);
  const std::size_t slots = static_cast<std::size_t>(max_holds) + 1;
  // The pool keeps the worker state's flag current.
  auto pool = sidecar::SidecarPool::create({}, slots, environment, shared_state->lock()->jobs.free_slot);
  // A slot freed outside the worker-state lock wakes the tasks waiting on the worker state (the runners).
  pool->set_freed_listener([weak = std::weak_ptr(shared_state)] {
    if (auto state = weak.lock()) state->mark_changed();
  });
  // With two or more slots the last one is kept for hand-offs.
  pool->lock().set_reserve(slots >= 2);

  auto guard = std::make_shared<core::Guarded<awake::KeepAwake>>(*options.power);
  guard->with([keep_awake](awake::KeepAwake& keep) {
    keep.wanted = keep_awake;
    awake::apply(keep);
  });

  started.parts = {std::move(shared_state), std::move(pool), std::move(guard)};
  return started;
}

app::AppHandle make_app(app::Services services, app::Timings timings, app::Collaborators collaborators,
                        app::AppParts parts) {
  return std::make_shared<app::App>(services, timings, std::move(collaborators), std::move(parts));
}

platform::Result<std::int32_t> run_shell(const app::AppHandle& app, PendingTokenRead pending_read,
                                         std::optional<config::PanelPosition> saved_position) {
  // The handlers hold the application weakly: the shell outlives nothing of ours.
  const std::weak_ptr<app::App> weak = app;
  auto pending = std::make_shared<PendingTokenRead>(std::move(pending_read));
  platform::ShellHandlers handlers;
  handlers.on_invoke = [weak](const platform::InvokeRequest& request, const platform::InvokeReply& reply) {
    const auto self = weak.lock();
    return self && self->collaborators().invoke(self, request, reply);
  };
  handlers.setup = [weak, pending, saved_position]() -> platform::Status {
    const auto self = weak.lock();
    if (!self) return platform::failure("the application is gone");
    return setup(self, std::move(*pending), saved_position);
  };
  handlers.on_window_event = [weak](platform::Window& window, platform::WindowEvent& event) {
    if (const auto self = weak.lock()) on_window_event(self, window, event);
  };
  handlers.on_run_event = [weak](platform::RunEvent& event) {
    if (const auto self = weak.lock()) app::on_run_event(self, event);
  };
  return app->shell().run(std::move(handlers));
}

}  // namespace ombrel::startup
