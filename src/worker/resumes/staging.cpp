/*
 * Gives an upload its own copy of a résumé file under a display name, and hands back the copy's
 * path. Source, folder and target are worked out first; then, under the folder's lock, a copy with
 * the right hash is reused or a fresh one is made and hashed. resume_stager wraps this as a
 * callback that turns a row reference back into its position in the kit.
 */
#include "worker/resumes/staging.hpp"

#include <expected>
#include <string>
#include <system_error>

#include "core/files/files.hpp"
#include "core/log/log.hpp"
#include "worker/files/files.hpp"
#include "worker/resumes/file_ops.hpp"
#include "worker/resumes/kit.hpp"
#include "worker/resumes/names.hpp"

namespace ombrel::worker {
namespace {

namespace fs = std::filesystem;

bool holds_copy(const fs::path& folder, const fs::path& target, const std::string& sha256) {
  std::error_code ec;
  // The entries themselves: a link planted as the folder or as the copy is not a staged copy.
  if (!fs::is_directory(fs::symlink_status(folder, ec)) || ec) return false;
  if (!fs::is_regular_file(fs::symlink_status(target, ec)) || ec) return false;
  return file_sha256_hex(target) == sha256;
}

std::expected<void, std::string> make_copy(const fs::path& upload, const fs::path& folder,
                                           const fs::path& source, const fs::path& target,
                                           const std::string& sha256) {
  remove_folder_inside(upload, folder);
  if (auto made = core::create_private_dirs(folder); !made)
    return std::unexpected(io_error_text(made.error()));
  if (auto copied = copy_new_file(source, target); !copied)
    return std::unexpected(io_error_text(copied.error()));
  // Hashes what was written, not the source: the caller's fallback file may hold other bytes than
  // the row names, and this is where that shows. The folder goes again, so no mismatched copy
  // stays behind.
  if (file_sha256_hex(target) != sha256) {
    remove_folder_inside(upload, folder);
    return std::unexpected(std::string(kStagedHashMismatch));
  }
  return {};
}

}  // namespace

std::optional<fs::path> stage_resume_for_upload(const fs::path& data_dir,
                                                std::span<const records::ResumeRendition> kit,
                                                std::size_t position, const std::optional<fs::path>& file) {
  if (!file || position >= kit.size()) return std::nullopt;
  const records::ResumeRendition& row = kit[position];
  const fs::path source =
      find_resume_by_sha256(data_dir / kResumesFolder, row.sha256, row.name).value_or(*file);

  const fs::path upload = data_dir / kUploadFolder;
  const fs::path folder = upload / upload_folder_name(row.id);
  const fs::path target = folder / upload_display_name(row.name, clean_extension(source));

  // Held over both the check and the copy; otherwise another staging of this folder could remove
  // it between the two.
  const FolderLock lock(folder);
  if (holds_copy(folder, target, row.sha256)) return target;
  if (auto made = make_copy(upload, folder, source, target, row.sha256); !made) {
    log::warn(log::target::kWorker, "could not stage {} for upload: {}", row.id, made.error());
    return std::nullopt;
  }
  return target;
}

sidecar::StageResume resume_stager(fs::path data_dir) {
  return [data_dir = std::move(data_dir)](std::span<const records::ResumeRendition> kit,
                                          const records::ResumeRendition& rendition, const fs::path& file) {
    // The subtraction is only defined when `rendition` is an element of `kit` itself, not a copy
    // of one; the third row gives 2.
    const auto position = static_cast<std::size_t>(&rendition - kit.data());
    return stage_resume_for_upload(data_dir, kit, position, file);
  };
}

}  // namespace ombrel::worker
