/*
 * Applying the account's list compares it with the stored kit, saves it only on a difference, then
 * uses the new ids to clear out staging folders and transfer records. A single freshly registered
 * rendition takes another path, converted to a row and slotted in by version; that path changes
 * only the vector it is given, so writing it to disk is left to the caller.
 */
#include "worker/resumes/kit.hpp"

#include <algorithm>
#include <unordered_set>

#include "config/resume_kit_file.hpp"
#include "core/encoding/utf8.hpp"
#include "worker/resumes/file_ops.hpp"
#include "worker/resumes/names.hpp"

namespace ombrel::worker {

bool same_resume_kit(std::span<const records::ResumeRendition> a,
                     std::span<const records::ResumeRendition> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void apply_resume_kit(WorkerState& state, const std::vector<records::ResumeRendition>& rows) {
  // The same rows in another order count as a difference and are saved again.
  if (!same_resume_kit(state.resumes.kit, rows)) {
    state.resumes.kit = rows;
    config::save_resume_kit(state.resumes.kit, state.data_dir);
  }
  state.resumes.kit_received = true;

  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.id);
  // Runs for an unchanged list too, so a folder whose removal failed gets another try; an empty
  // list keeps no folder.
  prune_upload_dir(state.data_dir, ids);

  const std::unordered_set<std::string> kept(ids.begin(), ids.end());
  const auto gone = [&](const std::string& id) { return !kept.contains(id); };
  std::erase_if(state.resumes.failed_uploads, gone);
  std::erase_if(state.resumes.transfers, gone);
  std::erase_if(state.resumes.failed_downloads, [&](const auto& entry) { return gone(entry.first); });
}

void prune_upload_dir(const std::filesystem::path& data_dir, std::span<const std::string> ids) {
  const auto upload = data_dir / kUploadFolder;
  std::error_code ec;
  std::filesystem::directory_iterator listing(upload, ec);
  if (ec) return;
  std::unordered_set<std::string> kept;
  // Compared as folder names, since an id such as "a/b" is staged under "a_b".
  for (const auto& id : ids) kept.insert(upload_folder_name(id));

  // Gathered first, so that nothing is removed from the directory while it is being listed.
  std::vector<std::filesystem::path> doomed;
  for (; !ec && listing != std::filesystem::directory_iterator(); listing.increment(ec)) {
    const auto& entry = *listing;
    if (kept.contains(core::to_utf8_lossy(entry.path().filename().native()))) continue;
    std::error_code status_ec;
    // Does not follow links, so a link to a plain file is still removed as a link.
    const auto status = entry.symlink_status(status_ec);
    if (status_ec || std::filesystem::is_regular_file(status)) continue;
    doomed.push_back(entry.path());
  }
  for (const auto& path : doomed) {
    // Held for one folder at a time, until its removal is over.
    const FolderLock lock(path);
    remove_folder_inside(upload, path);
  }
}

records::ResumeRendition kit_row(const api::ResumeAddResponse& registered) {
  records::ResumeRendition row;
  row.id = registered.id;
  row.name = registered.name;
  row.version = registered.version;
  row.sha256 = registered.sha256;
  row.format = registered.format;
  return row;
}

void put_kit_row(std::vector<records::ResumeRendition>& kit, records::ResumeRendition row) {
  std::erase_if(kit, [&](const records::ResumeRendition& old) { return old.id == row.id; });
  kit.push_back(std::move(row));
  if (kit.size() > 1) {
    // The appended row lands behind rows of its own version: 3, 2 plus a new 3 gives 3, new 3, 2.
    std::stable_sort(kit.begin(), kit.end(),
                     [](const auto& a, const auto& b) { return a.version > b.version; });
  }
}

}  // namespace ombrel::worker
