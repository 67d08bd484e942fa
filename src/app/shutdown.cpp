#include "app/shutdown.hpp"

#include "app/engine_shutdown.hpp"
#include "app/panel_reveal.hpp"
#include "awake/keep_awake.hpp"
#include "core/log/log.hpp"
#include "worker/pairing/give_back.hpp"
#include "worker/pairing/pairing_turn.hpp"

namespace ombrel::app {
std::string_view debug_text(ShutdownAction action) {
  return action == ShutdownAction::Restart ? "Restart" : "Exit";
}

void shutdown(const AppHandle& app, ShutdownAction action) {
  if (app->shutdown_started.exchange(true)) return;
  app->quit_stop.request_stop();
  log::info(log::target::kLib, "shutting down: closing every held browser");

  spawn_task(app, "shutdown-wdog",
             [environment = app->shell().process_environment(), action](const AppHandle& self,
                                                                        std::stop_token stop) {
               shutdown_watchdog(self, environment, action, std::move(stop));
             });

  const core::Clock& clock = app->clock();
  const Timings& timings = app->timings();
  const core::MonoTime give_back_by = clock.deadline_after(timings.give_back_wait);
  if (auto state = app->worker_state->try_lock_for(clock, timings.shutdown_lock_wait)) {
    (*state)->run.shutting_down = true;
  }

  app->keep_awake_guard->with([](awake::KeepAwake& guard) {
    if (!guard.busy) return;
    guard.busy = false;
    awake::apply(guard);
  });

  // An engine's start or the start-up's ping holds the pool lock for up to 80 s: closing ends them now.
  app->sidecar_pool->close();
  if (auto pool = app->sidecar_pool->try_lock_for(clock, timings.shutdown_lock_wait)) {
    close_engines(*pool, clock, timings);
  } else {
    log::warn(log::target::kLib, "shutdown: the sidecar pool stayed busy for 2s; exiting anyway");
  }

  // A pairing under way ends meanwhile, giving its device back when it is stopped before it is kept; what is
  // given back needs its token kept for the next start, or its revoke once more. Waited for, bounded; what is
  // left is logged.
  (void)worker::wait_for_pairings(*app->worker_state, clock, give_back_by);
  (void)worker::give_back_before_quit(*app->worker_state, clock, give_back_by);

  log::info(log::target::kLib, "shutdown complete");
  app->quitting.store(true, std::memory_order_release);
  if (action == ShutdownAction::Restart) {
    app->shell().request_restart();
  } else {
    app->shell().request_exit(0);
  }
}

void shutdown_watchdog(const AppHandle& app, platform::ProcessEnvironment environment, ShutdownAction action,
                       std::stop_token stop) {
  const auto limit = app->timings().shutdown_watchdog;
  if (!app->clock().sleep_for(limit, stop)) return;
  log::warn(log::target::kLib, "shutdown watchdog fired after {}s; forcing {}",
            std::chrono::duration_cast<std::chrono::seconds>(limit).count(), debug_text(action));
  if (action == ShutdownAction::Restart) {
    app->process().restart_now(environment);
  } else {
    app->process().exit_now(0);
  }
}

void on_run_event(const AppHandle& app, platform::RunEvent& event) {
  if (std::holds_alternative<platform::Reopen>(event)) {
    show_panel_once_drawn(app);
  } else if (auto* request = std::get_if<platform::ExitRequested>(&event)) {
    if (app->quitting.load(std::memory_order_acquire)) return;
    // A restart request can't be held back; the routine then runs alongside the shell's own restart.
    request->hold_back();
    const ShutdownAction action =
        request->code() == platform::kRestartExitCode ? ShutdownAction::Restart : ShutdownAction::Exit;
    app->runtime().spawn_detached([app, action] { shutdown(app, action); });
  } else if (std::holds_alternative<platform::Exit>(event)) {
    if (app->quitting.load(std::memory_order_acquire)) return;
    log::info(log::target::kLib, "system quit: exiting now; sidecars close on stdin EOF");
  }
}

}  // namespace ombrel::app
