// The one-shot tasks the queue puller starts from inside its critical section: the résumé transfers and
// workshop tasks, the lockbox pull, the lock-key task and the hourly prune of lockbox_prev.json.
//
// The puller is handed a SideTaskStarter and calls it with the worker-state lock held. A starter only
// starts its task and returns at once: it never does the work itself, never waits for it and never takes
// the worker-state lock. The task then runs on a thread of its own, takes the lock itself for its short
// sections, and clears its in-flight marker when it ends, however it ends. The puller sets the marker in
// the same section in which it tests it and calls the starter, so at most one task of each kind runs:
//
//   starter              marker the puller sets (and the task clears)
//   save_resume          the rendition id in `transfers` (on success the task also removes the id
//                        from `failed_uploads`)
//   sync_resume          the rendition id in `transfers` (a failed download records the row's
//                        SHA-256 under its id in `failed_downloads`)
//   workshop             the workshop id in `workshop_in_flight`
//   lockbox_pull         `lockbox_pull_running`
//   lock_key             `lock_key_task_running`
//   prune_lockbox_prev   none: runs on the blocking pool with the Unix time it was started at
//
// Each task that calls the backend is handed the pull's work (worker/state/paired_work.hpp), taken in the
// section that started it, and keeps it with the task's own stop: its calls go with the pairing the pull
// was answered for, and what they bring passes that work's gate.
//
// The application builds the starter (startup/intake_tasks.hpp); tests record the calls.
#pragma once

#include <cstdint>
#include <functional>

#include "api/queue.hpp"
#include "records/pick.hpp"
#include "worker/resumes/jobs.hpp"
#include "worker/state/paired_work.hpp"

namespace ombrel::worker {

struct SideTaskStarter {
  std::function<void(const PairedWork&, ResumeUploadJob)> save_resume;
  // A copy of the kit row whose file is not on this computer.
  std::function<void(const PairedWork&, records::ResumeRendition)> sync_resume;
  std::function<void(const PairedWork&, WorkshopScripts, api::WorkshopTask)> workshop;
  std::function<void(const PairedWork&)> lockbox_pull;
  std::function<void(const PairedWork&)> lock_key;
  std::function<void(std::int64_t unix_now)> prune_lockbox_prev;
};

}  // namespace ombrel::worker
