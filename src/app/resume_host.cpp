/*
 * Connects the worker's résumé functions to the running App. The sync and workshop bodies and the
 * two user commands each build an AppResumeHost that lives only for that call. An upload instead
 * runs as a task of its own: start_upload spawns it, and it reaches save_resume through the app's
 * collaborators.
 */
#include "app/resume_host.hpp"

#include "worker/intake/needs_you_refresh.hpp"
#include "worker/resumes/add_resume.hpp"
#include "worker/resumes/remove_resume.hpp"
#include "worker/resumes/requeue_sweep.hpp"
#include "worker/resumes/transfers.hpp"
#include "worker/resumes/work_folder.hpp"
#include "worker/resumes/workshop.hpp"

namespace ombrel::app {

std::filesystem::path AppResumeHost::work_root() {
  // The temporary lock lasts to the end of the full expression, so the state stays locked while
  // private_temp_root runs.
  return worker::private_temp_root(app_->worker_state->lock()->data_dir);
}

void AppResumeHost::start_upload(const worker::PairedWork& work, worker::ResumeUploadJob job) {
  spawn_task(app_, "resume-save", [work, job = std::move(job)](const AppHandle& self, std::stop_token stop) {
    self->collaborators().resume_tasks.save_resume(self, work, job, std::move(stop));
  });
}

void AppResumeHost::requeue_resume_parks(const worker::PairedWork& work) {
  worker::requeue_resume_parks(work, worker::refresh_needs_you_list);
}

ResumeTaskBodies resume_task_bodies() {
  ResumeTaskBodies bodies;
  bodies.save_resume = [](const AppHandle&, const worker::PairedWork& work,
                          const worker::ResumeUploadJob& job, std::stop_token stop) {
    worker::save_resume_task(work.with_stop(std::move(stop)), job);
  };
  bodies.sync_resume = [](const AppHandle& app, const worker::PairedWork& work,
                          const records::ResumeRendition& row, std::stop_token stop) {
    // The host copies the token before the next line moves it away; in the other order the host
    // would get an empty one.
    AppResumeHost host(app, stop);
    worker::sync_resume_task(host, work.with_stop(std::move(stop)), row);
  };
  bodies.workshop = [](const AppHandle& app, const worker::PairedWork& work, const EnginePaths& scripts,
                       const api::WorkshopTask& task, std::stop_token stop) {
    AppResumeHost host(app, stop);
    worker::workshop_task(host, work.with_stop(std::move(stop)), scripts, task);
  };
  return bodies;
}

std::expected<void, std::string> add_resume_from_dialog(const AppHandle& app) {
  AppResumeHost host(app);
  // The worker's result holds a value only on failure, so it is turned round here: empty means
  // success.
  if (auto failed = worker::add_resume_from_dialog(host)) return std::unexpected(std::move(*failed));
  return {};
}

std::expected<void, std::string> remove_resume(const AppHandle& app, std::string_view id) {
  AppResumeHost host(app);
  return worker::remove_resume(host, id);
}

}  // namespace ombrel::app
