// The résumé subsystem served from App: its host, the task bodies the queue puller starts, and the add
// from the file dialog that the panel command and the tray item run.
#pragma once

#include <expected>
#include <stop_token>
#include <string>

#include "app/app.hpp"
#include "worker/resumes/host.hpp"

namespace ombrel::app {

class AppResumeHost final : public worker::ResumeHost {
 public:
  explicit AppResumeHost(AppHandle app, std::stop_token stop = {})
      : app_(std::move(app)), stop_(std::move(stop)) {}

  core::Guarded<worker::WorkerState>& state() override { return *app_->worker_state; }
  std::filesystem::path work_root() override;
  void push_state() override { app_->collaborators().push_state(app_); }
  platform::FileDialog& file_dialog() override { return app_->file_dialog(); }
  void start_upload(const worker::PairedWork& work, worker::ResumeUploadJob job) override;
  void requeue_resume_parks(const worker::PairedWork& work) override;
  std::stop_token stop_token() override { return stop_; }

 private:
  AppHandle app_;
  std::stop_token stop_;
};

// save_resume_task, sync_resume_task and workshop_task over an AppResumeHost of the running task.
ResumeTaskBodies resume_task_bodies();

// worker::add_resume_from_dialog for the panel command `add_resume_via_dialog` and the tray item.
std::expected<void, std::string> add_resume_from_dialog(const AppHandle& app);

// worker::remove_resume for the panel command `remove_resume`.
std::expected<void, std::string> remove_resume(const AppHandle& app, std::string_view id);

}  // namespace ombrel::app
