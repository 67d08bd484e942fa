// What the résumé tasks need of the application: the worker state, the private folder for work files,
// the state push, the file dialog, a way to start an upload on its own, the résumé-park sweep, and the
// stop request of the task that runs them. The application serves it from App (app/resume_host.hpp); tests
// serve it with fields.
#pragma once

#include <filesystem>
#include <stop_token>

#include "core/runtime/guarded.hpp"
#include "platform/file_dialog.hpp"
#include "worker/resumes/jobs.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

class ResumeHost {
 public:
  virtual ~ResumeHost() = default;

  virtual core::Guarded<WorkerState>& state() = 0;
  // The private folder transfer and workshop folders are made in (work_folder.hpp).
  virtual std::filesystem::path work_root() = 0;
  // Builds the panel view and emits it.
  virtual void push_state() = 0;
  virtual platform::FileDialog& file_dialog() = 0;
  // Starts save_resume_task for the job as a task of its own and returns at once; the caller has put the
  // id into `transfers` first.
  virtual void start_upload(ResumeUploadJob job) = 0;
  // Runs the résumé-park sweep (requeue_sweep.hpp) on the state to its end, with the needs-you list fetch.
  virtual void requeue_resume_parks() = 0;
  // Set when the application shuts down: helper scripts are stopped, waits end early.
  virtual std::stop_token stop_token() = 0;

  // The state's backend client with the task's stop: a call under way or a retry's back-off ends at it.
  api::ApiClient client() {
    api::ApiClient copy = state().read()->api;
    copy.stop = stop_token();
    return copy;
  }
};

}  // namespace ombrel::worker
