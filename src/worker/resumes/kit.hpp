// The résumé kit: this computer's copy of the account's list of renditions, kept in the worker state and in
// resumes.json, and the staging folders under "upload" that hang off its rendition ids.
//
//   apply_resume_kit(state, rows)     the account's list, from its settings or a queue pull (lock held)
//   same_resume_kit(a, b)             equal lengths and rows equal in all nine fields, in order
//   prune_upload_dir(data_dir, ids)   removes the staging folders of renditions not in `ids`
//   put_kit_row(kit, row)             a rendition the account just registered, in its place by version
//
// Worker-state names: `kit_received` is the kit-loaded flag, `failed_uploads` the ids whose upload waits
// for a retry, `transfers` the ids with an upload or download running, `failed_downloads` the
// versions the account has no file for.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "api/resumes.hpp"
#include "records/pick.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// The folder of staged copies in the data directory.
inline constexpr std::string_view kUploadFolder = "upload";
// The folder of résumé files in the data directory.
inline constexpr std::string_view kResumesFolder = "resumes";

bool same_resume_kit(std::span<const records::ResumeRendition> a,
                     std::span<const records::ResumeRendition> b);

// Called with the worker-state lock held. A list that differs from the kit replaces it and is saved;
// every call then marks the kit received, prunes the staging folders, and forgets the transfer records
// of ids that left the list.
void apply_resume_kit(WorkerState& state, const std::vector<records::ResumeRendition>& rows);

// Removes every entry of DATA/upload whose name is not the staging folder of one of the ids: folders
// with their content, links themselves; a plain file is left alone. Nothing happens when the folder
// can't be listed; failures are ignored.
void prune_upload_dir(const std::filesystem::path& data_dir, std::span<const std::string> ids);

// The kit row of a rendition the account just registered: its own fields, the derived ones unset.
records::ResumeRendition kit_row(const api::ResumeAddResponse& registered);

// Drops the rows with the new row's id, appends it, and sorts a kit of more than one row by version,
// highest first (rows of equal versions keep their order).
void put_kit_row(std::vector<records::ResumeRendition>& kit, records::ResumeRendition row);

}  // namespace ombrel::worker
