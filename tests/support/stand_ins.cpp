/*
 * Replaces task bodies with ones that do no work but still keep their part of the bargain with the
 * application. The long-lived ones block until they are told to end, and the résumé ones return at
 * once after erasing the marker of their job from the shared worker state.
 */
#include "support/stand_ins.hpp"

#include "core/log/log.hpp"
#include "core/runtime/change_signal.hpp"
#include "core/runtime/wake_signal.hpp"
#include "records/outside_id.hpp"

namespace ombrel::app::testing {

void idle_until_stopped(std::string_view task, std::stop_token stop) {
  log::debug(log::target::kLib, "{} is a stand-in; idle", task);
  // The signal is local, so nobody else can raise it and the wait is left to end through `stop`.
  core::WakeSignal never;
  never.wait(stop);
}

void idle_until_shutting_down(const AppHandle& app, std::string_view task, std::stop_token stop) {
  log::debug(log::target::kLib, "{} is a stand-in; idle until shutdown", task);
  auto& state = *app->worker_state;
  // Each pass looks at the shutdown flag once and otherwise asks to be run again on the next
  // change.
  core::repeat_on_changes(state.changes(), app->clock(), stop, core::Duration::zero(), [&] {
    return state.read()->run.shutting_down ? core::NextPass::end() : core::NextPass::on_change();
  });
}

ResumeTaskBodies stand_in_resume_tasks() {
  ResumeTaskBodies bodies;
  bodies.save_resume = [](const AppHandle& app, const worker::PairedWork&, const worker::ResumeUploadJob& job,
                          std::stop_token) {
    log::debug(log::target::kWorker, "saving résumé {} to the account is a stand-in",
               records::id_for_log(job.resume_id));
    // Left in place, the marker would keep this résumé listed as in transfer.
    app->worker_state->lock()->resumes.transfers.erase(job.resume_id);
  };
  bodies.sync_resume = [](const AppHandle& app, const worker::PairedWork&,
                          const records::ResumeRendition& row, std::stop_token) {
    log::debug(log::target::kWorker, "downloading résumé {} is a stand-in", records::id_for_log(row.id));
    // Downloads and uploads keep their markers in the same `transfers`, keyed by the résumé's id.
    app->worker_state->lock()->resumes.transfers.erase(row.id);
  };
  bodies.workshop = [](const AppHandle& app, const worker::PairedWork&, const EnginePaths&,
                       const api::WorkshopTask& task, std::stop_token) {
    log::debug(log::target::kWorker, "workshop task {} is a stand-in",
               records::id_for_log(api::workshop_id(task)));
    // Workshop tasks have markers of their own, keyed by the task's id instead of a résumé's.
    app->worker_state->lock()->resumes.workshop_in_flight.erase(api::workshop_id(task));
  };
  return bodies;
}

}  // namespace ombrel::app::testing
