/*
 * Fills the table of callbacks and tasks the application is run with, and finds the folder of its
 * executable. Many entries are plain functions of other subsystems, and the lambdas adapt calls
 * whose parameters differ from what the table expects. The table mostly holds functions for later
 * use, while the updater's settings are read as it is built.
 */
#include "startup/defaults.hpp"

#include <unistd.h>

#include <array>

#include "api/session.hpp"
#include "app/engine_host.hpp"
#include "app/resume_host.hpp"
#include "app/tray_wiring.hpp"
#include "app/update_host.hpp"
#include "core/identity.hpp"
#include "core/log/log.hpp"
#include "core/runtime/change_signal.hpp"
#include "core/runtime/wake_signal.hpp"
#include "panel/view_changes.hpp"
#include "platform/updater/linux_updater.hpp"
#include "startup/generated_context.hpp"
#include "startup/intake_tasks.hpp"
#include "startup/lock_key_host.hpp"
#include "startup/panel_bridge.hpp"
#include "startup/runner_tasks.hpp"
#include "worker/pairing/give_back.hpp"

namespace ombrel::startup {

std::optional<std::filesystem::path> executable_dir() {
  std::error_code error;
  // On Linux this link leads to the running binary, so the result depends neither on the working
  // directory nor on how the program was called.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !executable.has_parent_path()) return std::nullopt;
  return executable.parent_path();
}

app::Collaborators default_collaborators() {
  app::Collaborators c;
  c.push_state = push_state;
  c.push_changed_state = push_changed_state;
  c.view_changes_in = panel::view_changes_in;
  c.pull_config = pull_config;
  c.queue_state = tell_queue_state;
  c.add_resume_from_dialog = app::add_resume_from_dialog;
  c.invoke = invoke_handler;
  c.resource_dir = [] { return executable_dir(); };
  c.tasks.start_engine = app::start_engine;
  c.tasks.session_refresh = [](const app::AppHandle& app, std::stop_token) {
    // The client is copied out in a single statement, so the temporary lock ends at the semicolon
    // and the worker state is not held during the refresh.
    const api::ApiClient client = app->worker_state->lock()->api;
    api::startup_refresh_task(client, app->runtime().blocking());
  };
  c.tasks.heartbeat = heartbeat_task;
  const UpdaterSettings updater = updater_settings();
  // The feed address, the key and the running version are all fixed at build time, so the factory
  // is built from them here.
  c.make_updater =
      platform::linux_updater_factory(updater.endpoint, updater.public_key, std::string(identity::kVersion));
  c.tasks.update_check = app::update_check;
  c.tasks.queue_puller = queue_puller_task;
  c.tasks.decision_poller = decision_poller_task;
  c.tasks.ack = ack_task;
  c.tasks.hold_runner = hold_runner_task;
  c.tasks.handoff_runner = handoff_runner_task;
  c.tasks.needs_you_refresher = needs_you_refresher_task;
  c.tasks.tray_refresher = app::refresh_tray;
  // The shared state is passed on without locking it here, and the stop token goes along so that
  // the run can be told to end.
  c.tasks.give_back = [](const app::AppHandle& app, std::stop_token stop) {
    worker::run_give_backs(*app->worker_state, stop);
  };
  c.tasks.lock_key_check = lock_key_check;
  c.resume_tasks = app::resume_task_bodies();
  return c;
}

}  // namespace ombrel::startup
