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
  return worker::private_temp_root(app_->worker_state->lock()->data_dir);
}

void AppResumeHost::start_upload(worker::ResumeUploadJob job) {
  spawn_task(app_, "resume-save", [job = std::move(job)](const AppHandle& self, std::stop_token stop) {
    self->collaborators().resume_tasks.save_resume(self, job, std::move(stop));
  });
}

void AppResumeHost::requeue_resume_parks() {
  worker::requeue_resume_parks(state(), worker::refresh_needs_you_list);
}

ResumeTaskBodies resume_task_bodies() {
  ResumeTaskBodies bodies;
  bodies.save_resume = [](const AppHandle& app, const worker::ResumeUploadJob& job, std::stop_token stop) {
    AppResumeHost host(app, std::move(stop));
    worker::save_resume_task(host, job);
  };
  bodies.sync_resume = [](const AppHandle& app, const records::ResumeRendition& row, std::stop_token stop) {
    AppResumeHost host(app, std::move(stop));
    worker::sync_resume_task(host, row);
  };
  bodies.workshop = [](const AppHandle& app, const EnginePaths& scripts, const api::WorkshopTask& task,
                       std::stop_token stop) {
    AppResumeHost host(app, std::move(stop));
    worker::workshop_task(host, scripts, task);
  };
  return bodies;
}

std::expected<void, std::string> add_resume_from_dialog(const AppHandle& app) {
  AppResumeHost host(app);
  if (auto failed = worker::add_resume_from_dialog(host)) return std::unexpected(std::move(*failed));
  return {};
}

std::expected<void, std::string> remove_resume(const AppHandle& app, std::string_view id) {
  AppResumeHost host(app);
  return worker::remove_resume(host, id);
}

}  // namespace ombrel::app
