/*
 * Joins the worker's intake loops and one-shot jobs to the running application. The long-lived
 * functions run their loop on the calling task, handing it the worker state, the task's stop token
 * and the callbacks it needs. One-shot work goes the other way: a loop calls back into a lambda
 * built here, which spawns a separate task or submits to the blocking pool. A spawned job follows
 * its own task's stop, not that of the loop that asked for it.
 */
#include "startup/intake_tasks.hpp"

#include "api/queue_state.hpp"
#include "lockbox/ensure_key.hpp"
#include "lockbox/pull.hpp"
#include "lockbox/vault.hpp"
#include "startup/lock_key_host.hpp"
#include "startup/lockbox_pull_host.hpp"
#include "worker/intake/account_settings.hpp"
#include "worker/intake/ack.hpp"
#include "worker/intake/heartbeat.hpp"
#include "worker/intake/needs_you_refresh.hpp"
#include "worker/intake/puller.hpp"

namespace ombrel::startup {

void heartbeat_task(const app::AppHandle& app, std::stop_token stop) {
  // The callback borrows `app`, so it must not be used after this call returns. The spawned task
  // captures its own copy of `work`, since it may outlast the beat that started it.
  worker::heartbeat_task(*app->worker_state, stop, [&app](const worker::PairedWork& work) {
    // Its own task pulls and, after a failure, tries again: the beat never waits on the account.
    app::spawn_task(app, "pull-config", [work](const app::AppHandle&, std::stop_token pull_stop) {
      worker::pull_config(work.with_stop(std::move(pull_stop)));
    });
  });
}

void queue_puller_task(const app::AppHandle& app, const app::EnginePaths& paths, std::stop_token stop) {
  const worker::SideTaskStarter starter = side_task_starter(app);
  worker::queue_puller(*app->worker_state, starter, paths, stop);
}

void ack_task(const app::AppHandle& app, std::stop_token stop) { worker::ack_task(*app->worker_state, stop); }

void needs_you_refresher_task(const app::AppHandle& app, std::stop_token stop) {
  worker::PanelLook panel;
  // Reads the flag anew on each call, while `shown` points into the application itself; both need
  // `app` to outlive the refresher's loop.
  panel.visible = [&app] { return app->panel_visible.load(); };
  panel.shown = &app->panel_shown;
  worker::needs_you_refresher(*app->worker_state, panel, stop);
}

void pull_config(const app::AppHandle& app, const worker::PairedWork& work) {
  // The first try runs on the calling thread, so on success the settings are in place when this
  // returns. Only a false result spawns the retry task.
  if (worker::pull_config_once(work)) return;
  app::spawn_task(app, "pull-config", [work](const app::AppHandle&, std::stop_token stop) {
    worker::pull_config_again(work.with_stop(std::move(stop)));
  });
}

std::expected<void, api::ApiError> tell_queue_state(const api::ApiClient& client, std::string_view action) {
  // An unknown action returns success without a request, so an empty result alone does not prove
  // that the account was told.
  if (action != api::kPauseAction && action != api::kResumeAction) return {};
  auto answer = api::queue_state(client, action);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

worker::SideTaskStarter side_task_starter(const app::AppHandle& app) {
  // The starter lives as long as the puller that holds it, which holds the application anyway.
  worker::SideTaskStarter starter;
  // The résumé jobs find `resume_tasks` through `self` when the task runs, so the body is the one
  // the application's collaborators hold.
  starter.save_resume = [app](const worker::PairedWork& work, worker::ResumeUploadJob job) {
    app::spawn_task(app, "resume-save",
                    [work, job = std::move(job)](const app::AppHandle& self, std::stop_token stop) {
                      self->collaborators().resume_tasks.save_resume(self, work, job, std::move(stop));
                    });
  };
  starter.sync_resume = [app](const worker::PairedWork& work, records::ResumeRendition row) {
    app::spawn_task(app, "resume-sync",
                    [work, row = std::move(row)](const app::AppHandle& self, std::stop_token stop) {
                      self->collaborators().resume_tasks.sync_resume(self, work, row, std::move(stop));
                    });
  };
  starter.workshop = [app](const worker::PairedWork& work, worker::WorkshopScripts scripts,
                           api::WorkshopTask task) {
    app::spawn_task(app, "workshop",
                    [work, scripts = std::move(scripts), task = std::move(task)](const app::AppHandle& self,
                                                                                 std::stop_token stop) {
                      self->collaborators().resume_tasks.workshop(self, work, scripts, task, std::move(stop));
                    });
  };
  starter.lockbox_pull = [app](const worker::PairedWork& work) {
    app::spawn_task(app, "lockbox-pull", [work](const app::AppHandle& self, std::stop_token stop) {
      // The host lives on the task's own frame, so it lasts exactly as long as the pull that uses
      // it.
      AppLockboxPullHost host(self, work.with_stop(std::move(stop)));
      lockbox::lockbox_pull_task(host);
    });
  };
  starter.lock_key = [app](const worker::PairedWork& work) {
    app::spawn_task(app, "lock-key", [work](const app::AppHandle& self, std::stop_token stop) {
      AppLockKeyHost host(self, work.with_stop(std::move(stop)));
      lockbox::lock_key_task(host);
    });
  };
  // `unix_now` is the caller's time, captured at submission, so a job that waits in the pool still
  // prunes by the time it was asked for. The submit result is dropped: a refused job goes
  // unreported.
  starter.prune_lockbox_prev = [app](std::int64_t unix_now) {
    (void)app->runtime().blocking().submit(
        [app, unix_now] { lockbox::prune_lockbox_prev(app::portal_env(*app), unix_now); });
  };
  return starter;
}

}  // namespace ombrel::startup
