/*
 * Keeps backend ids that could not name a folder out of the worker, logging each drop at warn
 * level. A bad rendition costs only its own row, while a bad pick, task or hold is refused whole.
 * The functions touch no worker state: a refusal takes effect only because the caller acts on the
 * false.
 */
#include "worker/intake/outside_ids.hpp"

#include <algorithm>

#include "core/log/log.hpp"
#include "records/outside_id.hpp"

namespace ombrel::worker {

using records::id_for_log;
using records::usable_as_folder_name;

void keep_usable_renditions(std::vector<records::ResumeRendition>& kit) {
  std::erase_if(kit, [](const records::ResumeRendition& row) {
    if (usable_as_folder_name(row.id)) return false;
    log::warn(log::target::kWorker, "résumé {} left out of the kit: its id can't name a folder",
              id_for_log(row.id));
    return true;
  });
}

bool admit_pick(records::PullPick& pick) {
  if (!usable_as_folder_name(pick.pick_id)) {
    log::warn(log::target::kWorker, "pick {} dropped: its id can't name a folder", id_for_log(pick.pick_id));
    return false;
  }
  // Runs only for an admitted pick, which stays admitted even if no rendition is left.
  keep_usable_renditions(pick.resume_renditions);
  return true;
}

bool admit_workshop_task(const api::WorkshopTask& task) {
  const std::string& id = api::workshop_id(task);
  if (usable_as_folder_name(id)) return true;
  log::warn(log::target::kWorker, "workshop task {} dropped: its id can't name a folder", id_for_log(id));
  return false;
}

bool admit_hold_report(std::string_view hold_id, std::string_view pick_id) {
  if (usable_as_folder_name(hold_id) && usable_as_folder_name(pick_id)) return true;
  log::warn(log::target::kWorker, "hold {} of pick {} dropped: its ids can't name a folder",
            id_for_log(hold_id), id_for_log(pick_id));
  return false;
}

}  // namespace ombrel::worker
