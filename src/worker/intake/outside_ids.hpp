// Identifiers from the backend name folders and files of the data directory later on (snapshots, staged
// résumés, workshop files, the held-pick cache). Intake checks each where it enters the worker and drops,
// with a warn line, what could not be a single folder name (records/outside_id.hpp).
#pragma once

#include <string_view>
#include <vector>

#include "api/queue.hpp"
#include "records/pick.hpp"

namespace ombrel::worker {

// Renditions whose id could not name a folder are left out of the list.
void keep_usable_renditions(std::vector<records::ResumeRendition>& kit);

// False for a pick whose id could not name a folder; otherwise true, with its renditions checked.
bool admit_pick(records::PullPick& pick);

bool admit_workshop_task(const api::WorkshopTask& task);

// A hold reported from outside (an expired hold, a refill command): both its ids must pass.
bool admit_hold_report(std::string_view hold_id, std::string_view pick_id);

}  // namespace ombrel::worker
