#include "startup/setup.hpp"

#include "app/main_thread.hpp"
#include "app/panel_reveal.hpp"
#include "app/placement.hpp"
#include "app/tray_wiring.hpp"
#include "core/log/log.hpp"
#include "core/runtime/named_thread.hpp"
#include "sidecar/paths.hpp"
#include "worker/pairing/give_back.hpp"
#include "worker/pairing/owed_unpair.hpp"
#include "worker/pairing/pair.hpp"
#include "worker/pairing/pairing_turn.hpp"
#include "worker/pairing/unpair_record.hpp"

namespace ombrel::startup {
namespace {

app::EnginePaths resolve_engine_paths(const app::App& app) {
  const auto resources = app.collaborators().resource_dir();
  return {sidecar::interpreter_path(resources),
          sidecar::extract_text_script(app.collaborators().resource_dir()),
          sidecar::apply_docx_script(app.collaborators().resource_dir())};
}

// The device token from the keychain: the late answer of the start-up read, or a fresh read. The read
// runs on the keychain's own reading thread, so that a stop still ends the wait when the keychain never
// answers; a read that could not be started gives none.
core::SecretText device_token_for_check(const app::App& app, PendingTokenRead pending,
                                        const std::stop_token& stop) {
  if (!pending) {
    const keychain::Keychain& keychain = app.keychain();
    pending.emplace(keychain.start_read(keychain.service(), keychain::kDeviceTokenAccount, "keychain-read"));
  }
  auto answer = pending->receive(stop);
  if (!answer || answer->kind != keychain::ReadAnswer::Kind::Value) return std::nullopt;
  return core::SecretText(std::move(answer->value));
}

}  // namespace

void restore_panel_position(platform::WindowShell& shell,
                            std::optional<config::PanelPosition> saved_position) {
  if (!saved_position) return;
  const auto window = app::main_window(shell);
  if (!window) return;
  const auto monitors = shell.monitors();
  if (!monitors) return;
  const platform::PhysicalPosition corner{saved_position->x, saved_position->y};
  if (app::monitor_holding(*monitors, corner)) {
    (void)window->set_position(corner);
    return;
  }
  log::debug(log::target::kLib,
             "saved panel position ({}, {}) is off every current monitor; keeping the default", corner.x,
             corner.y);
}

platform::Status setup(const app::AppHandle& app, PendingTokenRead pending_read,
                       std::optional<config::PanelPosition> saved_position) {
  restore_panel_position(app->shell(), saved_position);
  if (auto created = app::create_tray(app); !created) return created;

  const app::LongLivedTasks& tasks = app->collaborators().tasks;
  app::spawn_task(app, "engine-start", tasks.start_engine);
  app::spawn_task(app, "session-refresh", tasks.session_refresh);
  app::spawn_task(app, "heartbeat", tasks.heartbeat);
  app::spawn_task(app, "update-check", tasks.update_check);
  const app::EnginePaths paths = resolve_engine_paths(*app);
  app::spawn_task(app, "queue-puller",
                  [paths, puller = tasks.queue_puller](const app::AppHandle& self, std::stop_token stop) {
                    puller(self, paths, std::move(stop));
                  });
  app::spawn_task(app, "decision-poll", tasks.decision_poller);
  app::spawn_task(app, "ack-task", tasks.ack);
  app::spawn_task(app, "hold-runner", tasks.hold_runner);
  app::spawn_task(app, "handoff-runner", tasks.handoff_runner);
  app::spawn_task(app, "needs-you", tasks.needs_you_refresher);
  app::spawn_task(app, "tray-refresh", tasks.tray_refresher);
  app::spawn_task(app, "give-back", tasks.give_back);
  if (paired_at_start(app)) {
    // A late answer of the start-up read now goes nowhere.
    pending_read.reset();
    app::spawn_task(app, "lock-key-check", tasks.lock_key_check);
  } else {
    // Shown once the page has drawn the pairing screen, so the person never meets an empty box.
    app::show_panel_once_drawn(app);
    auto pending = std::make_shared<PendingTokenRead>(std::move(pending_read));
    app::spawn_task(app, "startup-check", [pending](const app::AppHandle& self, std::stop_token stop) {
      startup_check(self, std::move(*pending), std::move(stop));
    });
  }
  // The panel has no taskbar entry and the application no menu bar of its own: the tray icon and the
  // panel are its only surfaces.
  return {};
}

bool paired_at_start(const app::AppHandle& app) {
  const auto job = [app] {
    auto state = app->worker_state->lock();
    worker::settle_pairing_lost_notices(*state);
    return app::has_device_token(*state);
  };
  auto [sender, receiver] = core::make_oneshot<bool>();
  auto shared_sender = std::make_shared<core::OneShotSender<bool>>(std::move(sender));
  if (!app->runtime().spawn_detached([job, shared_sender] { std::move(*shared_sender).send(job()); })) {
    return job();
  }
  return receiver.receive().value_or(false);
}

void startup_check(const app::AppHandle& app, PendingTokenRead pending_read, std::stop_token stop) {
  auto token = device_token_for_check(*app, std::move(pending_read), stop);
  if (!token) return;
  std::optional<worker::PairedWork> pairing;
  {
    // In the turn: a pairing under way ends first. A pairing's token write reads what it replaces and gives
    // that back itself, so whatever this read brings is never left registered by dropping it here.
    std::optional<worker::PairingTurn> turn = worker::PairingTurn::take(*app->worker_state, stop);
    if (!turn) return;
    bool owed = false;
    {
      auto state = app->worker_state->lock();
      // Looked at under the lock, under which an unpair writes its record.
      owed = worker::unpair_owed(state->data_dir);
      if (!owed) {
        if (app::has_device_token(*state)) {
          log::info(
              log::target::kLib,
              "the keychain answered after start-up, once this computer had paired again; its answer is "
              "dropped");
          return;
        }
        if (state->run.shutting_down) return;
        if (worker::let_go(*state, worker::token_fingerprint(*token))) {
          log::info(log::target::kLib, "the keychain answered after start-up with a token being given back");
          worker::owe_give_back(*state, std::move(token), {},
                                "the keychain's device token is one being given back", true);
          return;
        }
        log::info(log::target::kLib, "the keychain answered after start-up; this device is paired");
        worker::begin_pairing(*state, std::move(token));
        state->run.stage = worker::WorkStage::Idle;
        pairing.emplace(worker::PairedWork::begin(*app->worker_state, *state, "pull_config", stop));
      }
    }
    if (owed) {
      // The token of a pairing that ended is never used; the keychain answers now, so the unpair may finish.
      token.reset();
      const portal::PortalEnv passwords = app::portal_env(*app);
      worker::finish_owed_unpair({*app->worker_state, &passwords}, *turn);
      return;
    }
  }
  app->collaborators().pull_config(app, *pairing);
  app->collaborators().push_state(app);
  app::run_on_main(app->shell(), [weak = std::weak_ptr<app::App>(app)] {
    const auto self = weak.lock();
    if (!self) return;
    app::call_off_panel_show(self);
    if (const auto window = app::main_window(self->shell())) app::hide_panel(self, *window);
  });
}

}  // namespace ombrel::startup
