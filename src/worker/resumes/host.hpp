// What the résumé tasks need of the application: the worker state, the private folder for work files,
// the state push, the file dialog, a way to start an upload on its own, the résumé-park sweep, and the
// stop request of the task that runs them. The application serves it from App (app/resume_host.hpp); tests
// serve it with fields.
//
// A résumé task calls the backend for one pairing: it is handed that pairing's work (the puller's, or one
// a command begins where it copies its client; worker/state/paired_work.hpp), makes every call with the
// work's client, and changes the worker state only through the work. Uploads and sweeps it starts belong
// to the same work.
#pragma once

#include <filesystem>
#include <stop_token>

#include "core/runtime/guarded.hpp"
#include "platform/file_dialog.hpp"
#include "worker/resumes/jobs.hpp"
#include "worker/state/paired_work.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

class ResumeHost {
 public:
  virtual ~ResumeHost() = default;

  // Where a command begins its work.
  virtual core::Guarded<WorkerState>& state() = 0;
  // The private folder transfer and workshop folders are made in (work_folder.hpp).
  virtual std::filesystem::path work_root() = 0;
  // Builds the panel view and emits it.
  virtual void push_state() = 0;
  virtual platform::FileDialog& file_dialog() = 0;
  // Starts save_resume_task for the job, for `work`'s pairing, as a task of its own and returns at once;
  // the caller has put the id into `transfers` first.
  virtual void start_upload(const PairedWork& work, ResumeUploadJob job) = 0;
  // Runs the résumé-park sweep (requeue_sweep.hpp) for `work`'s pairing to its end, with the needs-you
  // list fetch.
  virtual void requeue_resume_parks(const PairedWork& work) = 0;
  // Set when the application shuts down: helper scripts are stopped, waits end early.
  virtual std::stop_token stop_token() = 0;

  // The work of a command of this task, for the pairing this computer is in now, with the task's stop.
  PairedWork begin_work(std::string_view label) { return PairedWork::begin(state(), label, stop_token()); }
};

}  // namespace ombrel::worker
