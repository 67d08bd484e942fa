#include "worker/intake/side_tasks.hpp"

#include "core/log/log.hpp"
#include "records/outside_id.hpp"

namespace ombrel::worker {

void stand_in_save_resume(core::Guarded<WorkerState>& state, const ResumeUploadJob& job) {
  log::debug(log::target::kWorker, "saving résumé {} to the account is not built yet",
             records::id_for_log(job.resume_id));
  // Without this the id would stay marked as in flight.
  state.lock()->resumes.resume_transfers.erase(job.resume_id);
}

void stand_in_sync_resume(core::Guarded<WorkerState>& state, const records::ResumeRendition& row) {
  log::debug(log::target::kWorker, "downloading résumé {} is not built yet", records::id_for_log(row.id));
  state.lock()->resumes.resume_transfers.erase(row.id);
}

void stand_in_workshop(core::Guarded<WorkerState>& state, const api::WorkshopTask& task) {
  log::debug(log::target::kWorker, "workshop task {} is not built yet",
             records::id_for_log(api::workshop_id(task)));
  state.lock()->resumes.workshop_in_flight.erase(api::workshop_id(task));
}

}  // namespace ombrel::worker
