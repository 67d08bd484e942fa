// Moving rendition files between this computer and the account's storage, one transfer per rendition at a
// time (`transfers` holds the ids of running uploads and downloads; whoever starts one inserts the
// id first, the task removes it when it ends).
//
//   save_resume_task(work, job)        uploads a file of DATA/resumes; a failure is remembered in
//                                      `failed_uploads` for the queue puller's retry, shown on the kit card
//                                      and in the notice "Résumé didn't sync"
//   sync_resume_task(host, work, row)  downloads the file of a kit row that is not on this computer,
//                                      checked against both SHA-256 values before it is placed
//
// Each transfer is work of the pairing it was started for (worker/state/paired_work.hpp): every request of
// it, the placing of a downloaded file and its outcome pass the work's gate when they happen, and only its
// `transfers` mark is cleared whatever happened to the pairing.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "records/pick.hpp"
#include "worker/resumes/host.hpp"

namespace ombrel::worker {

inline constexpr std::string_view kUploadPendingText =
    "Saved here. Could not save to your account yet, will retry.";

// One upload: the signed address, the PUT (3 attempts), the confirmation. The error text names what failed.
std::expected<void, std::string> upload_resume(const PairedWork& work, const ResumeUploadJob& job);

// upload_resume, then the outcome under the worker-state lock. The state is not pushed.
void save_resume_task(const PairedWork& work, const ResumeUploadJob& job);

// How a download ended.
struct DownloadSynced {};
struct DownloadGone {};     // the account no longer has the rendition
struct DownloadNoBytes {};  // the account has no file for this version
struct DownloadFailed {
  std::string text;
};
using ResumeDownloadOutcome = std::variant<DownloadSynced, DownloadGone, DownloadNoBytes, DownloadFailed>;

// The signed address, the capped download into a private work folder, the check against the address's
// SHA-256, the placing in DATA/resumes, the check against the row's SHA-256, the confirmation.
ResumeDownloadOutcome download_resume(ResumeHost& host, const PairedWork& work,
                                      const records::ResumeRendition& row);

// download_resume, then the outcome under the worker-state lock; after a sync, the résumé-park requeue.
void sync_resume_task(ResumeHost& host, const PairedWork& work, const records::ResumeRendition& row);

}  // namespace ombrel::worker
