/*
 * Takes a picked résumé file from format check to kit row. add_picked_resume refuses unknown
 * extensions before any work begins, then sets the busy flag around register_copy, which copies
 * the file, registers the copy with the account and only after that changes the kit. The shared
 * worker state is reached through the callbacks of PairedWork, so the copy and the request run
 * between them and not inside them. A failure travels back as a ResumeAddError, which becomes a
 * fixed sentence for the kit card and a code text for the caller.
 */
#include "worker/resumes/add_resume.hpp"

#include <fmt/format.h>

#include "api/resumes.hpp"
#include "config/resume_kit_file.hpp"
#include "core/encoding/utf8.hpp"
#include "core/log/log.hpp"
#include "worker/files/files.hpp"
#include "worker/resumes/kit.hpp"
#include "worker/resumes/names.hpp"
#include "worker/resumes/resume_folder.hpp"

namespace ombrel::worker {
namespace {

namespace fs = std::filesystem;

// Compared with >=, so a count of 1 is left standing by a successful add, while 2 or more goes
// back to 0.
constexpr std::uint32_t kBreakerTripped = 2;

// The name sent to the account. A file name on Linux can be any bytes, so one that isn't valid
// UTF-8 is replaced as a whole by "Resume".
std::string display_name(const fs::path& picked) {
  const std::string name = picked.filename().native();
  return core::is_valid_utf8(name) && !name.empty() ? name : "Resume";
}

// The registration, after the busy flag is set; the kit is changed only once the account took the file,
// and only while the pairing it was sent for holds.
std::expected<void, ResumeAddError> register_copy(ResumeHost& host, const PairedWork& work,
                                                  const fs::path& picked, const std::string& format) {
  // Both values are taken out in one short read, so the slow copy below runs after the callback
  // has ended.
  const auto [data_dir, digests] =
      work.read([](const WorkerState& s) { return std::pair(s.data_dir, s.resumes.hash_cache); });
  const auto placed = copy_into_resumes(data_dir, picked, *digests);
  if (!placed) return std::unexpected(ResumeAddError::copy_failed());
  // The copy stays whatever the account answers, and a fill stopped for want of this very file may go now.
  work.settle([](WorkerState& s) { ++s.resumes.files_placed; });

  // It and its retries go only while the work's pairing holds.
  const auto asked = work.call([&](const api::ApiClient& client) {
    return api::add_resume(client, {.name = display_name(picked),
                                    .format = format,
                                    .sha256 = placed->sha256,
                                    .size_bytes = placed->size,
                                    .idempotency_key = api::new_idempotency_key()});
  });
  // The request did not run because the pairing no longer held; it is reported under the same code
  // as a rejected device token.
  if (!asked.ran())
    return std::unexpected(ResumeAddError::server_refused(std::string(api::kDeviceTokenInvalid)));
  const auto& answer = *asked;
  if (!answer) return std::unexpected(ResumeAddError::server_refused(answer.error().code_text()));

  // Row, saved kit, breaker and upload change in one callback, so they happen together or, when
  // the pairing has ended, not at all.
  const bool kept = work.apply([&](WorkerState& s) {
    put_kit_row(s.resumes.kit, kit_row(*answer));
    config::save_resume_kit(s.resumes.kit, s.data_dir);
    log::info(log::target::kWorker, "resume added: {}, {} bytes, replayed={}", format, placed->size,
              answer->replayed);
    if (s.jobs.resume_breaker >= kBreakerTripped && resume_on_disk_cached(s)) {
      s.jobs.resume_breaker = 0;
      log::info(log::target::kWorker,
                "resume file found on disk; resuming job claims after the resume_missing circuit breaker");
    }
    // insert reports true only for an id not yet in transfers. If the account answers with an id
    // whose transfer is already listed, no second upload starts.
    if (s.resumes.transfers.insert(answer->id).second)
      host.start_upload(work, {answer->id, placed->path, format});
    s.resumes.parks_requeued.clear();
  });
  // The account has already taken the file here, yet the local kit stays as it was.
  if (!kept) return std::unexpected(ResumeAddError::server_refused(std::string(api::kDeviceTokenInvalid)));
  host.requeue_resume_parks(work);
  return {};
}

}  // namespace

std::string ResumeAddError::display() const {
  switch (kind_) {
    case Kind::UnsupportedFormat:
      return "unsupported_format";
    case Kind::CopyFailed:
      return "copy_failed";
    case Kind::ServerRefused:
      break;
  }
  return "server_refused:" + code_;
}

std::string ResumeAddError::debug() const {
  switch (kind_) {
    case Kind::UnsupportedFormat:
      return "UnsupportedFormat";
    case Kind::CopyFailed:
      return "CopyFailed";
    case Kind::ServerRefused:
      break;
  }
  return fmt::format("ServerRefused(\"{}\")", code_);
}

// A failed copy and a refusal share one sentence; the server's code shows up only in display() and
// debug().
std::string_view resume_add_user_text(const ResumeAddError& error) {
  return error.kind() == ResumeAddError::Kind::UnsupportedFormat ? kUnsupportedFormatText : kAddFailedText;
}

// Only the extension counts, the content isn't read: "cv.PDF" gives "pdf", "cv.doc" gives nothing.
std::optional<std::string> resume_format(const fs::path& file) {
  auto format = lower_extension(file);
  if (format == "pdf" || format == "docx" || format == "txt") return format;
  return std::nullopt;
}

std::optional<std::string> add_resume_from_dialog(ResumeHost& host) {
  const auto picked = host.file_dialog().pick_file(platform::OpenFileRequest{
      .title = "Add a résumé",
      .filters = {platform::FileFilter{.name = "Résumé", .extensions = {"pdf", "docx", "txt"}}}});
  if (!picked) {
    log::warn(log::target::kWorker, "could not show the file dialog: {}", picked.error());
    return picked.error();
  }
  // The outer value says whether the dialog worked, the inner one whether a file was chosen.
  if (!*picked) return std::nullopt;
  return add_picked_resume(host, **picked);
}

std::optional<std::string> add_picked_resume(ResumeHost& host, const fs::path& picked) {
  const auto format = resume_format(picked);
  if (!format) {
    {
      // The inner block releases the state lock before push_state is called.
      auto state = host.state().lock();
      state->resumes.kit_error = std::string(kUnsupportedFormatText);
    }
    host.push_state();
    return ResumeAddError::unsupported_format().display();
  }
  const PairedWork work = host.begin_work("add_resume");
  work.settle([](WorkerState& s) { s.resumes.kit_busy = true; });
  const auto added = register_copy(host, work, picked, *format);
  // Success stores nothing, which also wipes the message of an earlier failed add.
  work.apply([&](WorkerState& s) {
    s.resumes.kit_error =
        added ? std::nullopt : std::optional<std::string>(resume_add_user_text(added.error()));
  });
  // Reached after success and failure alike, since register_copy reports by return value. The push
  // comes last, so it shows the message and the cleared flag together.
  work.settle([](WorkerState& s) { s.resumes.kit_busy = false; });
  host.push_state();
  if (!added) return added.error().display();
  return std::nullopt;
}

}  // namespace ombrel::worker
