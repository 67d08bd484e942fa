/*
 * Runs one upload or one download of a rendition and records how it ended in the worker state.
 * upload_resume and download_resume do the network and file steps and return a result; the task
 * around each applies that result through the work's gate and then takes the id out of
 * `transfers`. Requests go through work.call, and a call that did not run means the pairing has
 * ended, which stops the transfer at that step.
 */
#include "worker/resumes/transfers.hpp"

#include "api/resumes.hpp"
#include "config/resume_kit_file.hpp"
#include "core/files/files.hpp"
#include "core/log/log.hpp"
#include "worker/files/files.hpp"
#include "worker/notices/notice.hpp"
#include "worker/resumes/file_ops.hpp"
#include "worker/resumes/names.hpp"
#include "worker/resumes/resume_folder.hpp"
#include "worker/resumes/work_folder.hpp"

namespace ombrel::worker {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSyncFolderPrefix = "ombrel-resume-sync-";
constexpr std::string_view kRenditionGone = "E_RENDITION_NOT_FOUND";
constexpr std::string_view kNoBytes = "E_RESUME_NO_BYTES";
constexpr std::string_view kPairingEnded = "the pairing it was asked for has ended";

// A failed confirmation is only logged. By then the file is placed and has passed its hash checks,
// so the download still counts as synced.
void confirm_download(const api::ApiClient& client, const std::string& id) {
  const auto confirmed = api::confirm_resume_download(client, id);
  if (confirmed) return;
  if (confirmed.error().is_coded()) {
    log::warn(log::target::kApi, "resume download-confirm answered {}; carrying on",
              confirmed.error().status());
  } else {
    log::warn(log::target::kApi, "resume download-confirm failed ({}); carrying on",
              confirmed.error().code_text());
  }
}

}  // namespace

std::expected<void, std::string> upload_resume(const PairedWork& work, const ResumeUploadJob& job) {
  // The whole file is read into memory before anything is asked of the account, so an unreadable
  // file costs no request.
  const auto bytes = core::read_file(job.file);
  if (!bytes) return std::unexpected(io_error_text(bytes.error()));
  const std::unexpected<std::string> ended{std::string(kPairingEnded)};

  const auto link = work.call([&](const api::ApiClient& client) {
    return api::resume_upload_url(client, job.resume_id, api::new_idempotency_key());
  });
  // Two layers to check in order: ran() says whether the gate let the call through, and only then
  // does `*link` hold the request's own success or error. The later calls are read the same way.
  if (!link.ran()) return ended;
  if (!*link) return std::unexpected(link->error().display());
  const auto put = work.call([&](const api::ApiClient& client) {
    return api::put_storage_file(client, (*link)->upload_url, *bytes, api::upload_content_type(job.format));
  });
  if (!put.ran()) return ended;
  if (!*put) return *put;
  // Asked only after the storage accepted the bytes, with a key of its own, since it is a
  // different request from the one for the address.
  const auto confirmed = work.call([&](const api::ApiClient& client) {
    return api::confirm_resume_upload(client, job.resume_id, api::new_idempotency_key());
  });
  if (!confirmed.ran()) return ended;
  if (!*confirmed) return std::unexpected(confirmed->error().display());
  return {};
}

void save_resume_task(const PairedWork& work, const ResumeUploadJob& job) {
  // Uses settle, not apply, because the mark must go even when the pairing has ended. An id left
  // in `transfers` would keep readd_workshop_rendition from starting an upload for it.
  const auto clear_mark = [&] {
    work.settle([&](WorkerState& s) { s.resumes.transfers.erase(job.resume_id); });
  };
  // Started for a pairing that has ended already: its account is not this computer's.
  if (!work.holds()) return clear_mark();
  const auto uploaded = upload_resume(work, job);
  // Skipped when the pairing ended during the upload, so neither the failure mark nor the notice
  // reaches the state of a later pairing.
  work.apply([&](WorkerState& s) {
    if (uploaded) {
      s.resumes.failed_uploads.erase(job.resume_id);
      return;
    }
    log::warn(log::target::kWorker, "resume {}: could not save it to your Ombrel account ({}); will retry",
              job.resume_id, uploaded.error());
    s.resumes.failed_uploads.insert(job.resume_id);
    s.resumes.kit_error = std::string(kUploadPendingText);
    add_notice(s,
               {.kind = NoticeKind::ResumeSyncFailed,
                .severity = NoticeSeverity::Info,
                .title = "Résumé didn't sync",
                .detail = "We couldn't save your résumé changes to the cloud. It'll try again on its own."});
  });
  // Cleared after the outcome is recorded, so the id does not look idle while its result is still
  // unknown.
  clear_mark();
}

ResumeDownloadOutcome download_resume(ResumeHost& host, const PairedWork& work,
                                      const records::ResumeRendition& row) {
  const DownloadFailed ended{std::string(kPairingEnded)};
  const auto asked = work.call([&](const api::ApiClient& client) {
    return api::resume_download_url(client, row.id, api::new_idempotency_key());
  });
  if (!asked.ran()) return ended;
  const auto& link = *asked;
  if (!link) {
    const auto& error = link.error();
    // Two coded answers get outcomes of their own because sync_resume_task treats them
    // differently: a gone rendition loses its kit row, and one without bytes is remembered with
    // its hash. Other errors become DownloadFailed with their text.
    if (error.is_coded() && error.code() == kRenditionGone) return DownloadGone{};
    if (error.is_coded() && error.code() == kNoBytes) return DownloadNoBytes{};
    return DownloadFailed{error.code_text()};
  }
  auto fetched = work.call(
      [&](const api::ApiClient& client) { return api::download_storage_file(client, link->download_url); });
  if (!fetched.ran()) return ended;
  auto& bytes = *fetched;
  if (!bytes) return DownloadFailed{std::move(bytes.error())};

  // The folder belongs to this function, so each early return below also removes it and the
  // download in it.
  auto folder = WorkFolder::open(host.work_root(), kSyncFolderPrefix, row.id);
  if (!folder) return DownloadFailed{"could not stage the download: " + io_error_text(folder.error())};
  const fs::path written = folder->path() / workshop_file_name(link->name);
  // WorkFolder::open may hand back a folder that existed before, so a file of this name from an
  // earlier run is cleared first. There being none is fine.
  std::error_code ignored;
  fs::remove(written, ignored);
  if (auto wrote = write_new_file(written, *bytes); !wrote) {
    return DownloadFailed{"could not write the download: " + io_error_text(wrote.error())};
  }
  // Checks the written file against the hash that came with the address, before anything is placed
  // in DATA/resumes.
  if (file_sha256_hex(written) != link->sha256) return DownloadFailed{"sha256 mismatch after download"};

  // Placed in the gate's section: an ended pairing's file never enters "resumes".
  const auto placing = copy_into_resumes(work, written);
  folder->remove();
  if (!placing.ran()) return ended;
  const auto& placed = *placing;
  if (!placed) return DownloadFailed{"could not place the downloaded file: " + placed.error()};
  if (placed->sha256 != row.sha256)
    return DownloadFailed{"downloaded bytes did not match the expected résumé"};

  // The lambda returns nothing, so a false result here means only that the pairing ended, not that
  // the confirmation was refused.
  if (!work.call([&](const api::ApiClient& client) { confirm_download(client, row.id); })) return ended;
  return DownloadSynced{};
}

void sync_resume_task(ResumeHost& host, const PairedWork& work, const records::ResumeRendition& row) {
  const auto clear_mark = [&] { work.settle([&](WorkerState& s) { s.resumes.transfers.erase(row.id); }); };
  if (!work.holds()) return clear_mark();
  const ResumeDownloadOutcome outcome = download_resume(host, work, row);
  // The lambda tells whether parks should be requeued: true only after a sync. When the pairing
  // ended it does not run, and value_or(false) below turns that into no requeue.
  const auto requeue = work.apply([&](WorkerState& s) {
    if (std::holds_alternative<DownloadSynced>(outcome)) {
      log::info(log::target::kWorker, "resume {}: synced from your Ombrel account", row.id);
      s.resumes.failed_downloads.erase(row.id);
      s.resumes.parks_requeued.clear();
      return true;
    }
    if (std::holds_alternative<DownloadNoBytes>(outcome)) {
      // The hash is kept beside the id, so a later version of the row, with another hash, can be
      // told from the one that had no file.
      s.resumes.failed_downloads[row.id] = row.sha256;
    } else if (std::holds_alternative<DownloadGone>(outcome)) {
      log::info(log::target::kWorker, "resume {}: not on this account any more; dropping the row", row.id);
      // The row leaves the list and the kit file is saved in the same section, so other holders of
      // the state do not see the two differ.
      std::erase_if(s.resumes.kit, [&](const records::ResumeRendition& kept) { return kept.id == row.id; });
      config::save_resume_kit(s.resumes.kit, s.data_dir);
    } else {
      // The three other outcomes are handled above, so std::get cannot throw. The row stays in the
      // kit and no entry is made in `failed_downloads`.
      log::warn(log::target::kWorker, "resume {}: could not sync from your Ombrel account ({}); will retry",
                row.id, std::get<DownloadFailed>(outcome).text);
    }
    return false;
  });
  clear_mark();
  if (requeue.value_or(false)) host.requeue_resume_parks(work);
}

}  // namespace ombrel::worker
