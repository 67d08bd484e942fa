// A side-task starter that starts nothing: for a pull applied where no résumé, workshop or lockbox work
// may run (tests and the intake benchmark).
#pragma once

#include <cstdint>

#include "worker/intake/side_tasks.hpp"

namespace ombrel::worker::testing {

inline SideTaskStarter no_side_tasks() {
  SideTaskStarter start;
  start.save_resume = [](const PairedWork&, ResumeUploadJob) {};
  start.sync_resume = [](const PairedWork&, records::ResumeRendition) {};
  start.workshop = [](const PairedWork&, WorkshopScripts, api::WorkshopTask) {};
  start.lockbox_pull = [](const PairedWork&) {};
  start.lock_key = [](const PairedWork&) {};
  start.prune_lockbox_prev = [](std::int64_t) {};
  return start;
}

}  // namespace ombrel::worker::testing
