/*
 * Answers two kinds of workshop task: sending a résumé's text, and bringing the finished document
 * back as a kit row. workshop_task picks the route by the task's type. The text route finds the
 * file by hash, runs the extractor script and sends what it printed. The file route tries to edit
 * the local docx in place and otherwise downloads the rendered one; both end in
 * readd_workshop_rendition, which places the document, adds it to the account and starts its
 * upload. Requests pass the work's gate, so an ended pairing stops a route at its next request.
 */
#include "worker/resumes/workshop.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "api/resumes.hpp"
#include "config/resume_kit_file.hpp"
#include "core/encoding/utf8.hpp"
#include "core/json/free_value.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "sidecar/spawn.hpp"
#include "worker/files/files.hpp"
#include "worker/resumes/file_ops.hpp"
#include "worker/resumes/kit.hpp"
#include "worker/resumes/names.hpp"
#include "worker/resumes/resume_folder.hpp"

namespace ombrel::worker {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWorkshopFolderPrefix = "ombrel-workshop-";
constexpr std::string_view kInPlaceSuffix = "-inplace";
constexpr std::string_view kExtractFailed = "E_EXTRACT_FAILED";
constexpr std::string_view kApplyFailed = "E_APPLY_FAILED";
constexpr std::string_view kWorkshopState = "E_WORKSHOP_STATE";
constexpr std::string_view kResumeMissing = "resume_missing";

// Returns a copy of the path, so the file searches and script runs that follow need no hold on the
// worker state.
fs::path data_dir_of(const PairedWork& work) {
  return work.read([](const WorkerState& s) { return s.data_dir; });
}

// The `error` text of a helper's JSON error object, or `fallback`.
std::string script_error_code(const std::string& stderr_bytes, std::string_view fallback) {
  // Expects an object such as {"error": "E_TOO_SHORT"}, which gives E_TOO_SHORT. A plain
  // traceback, an array or an `error` that is not a string gives the fallback.
  const auto value = json::read<nlohmann::json>(stderr_bytes);
  if (value && value->is_object()) {
    const auto found = value->find("error");
    if (found != value->end() && found->is_string()) return found->get<std::string>();
  }
  return std::string(fallback);
}

// An error here means the script could not be run or collected. A script that ran and failed comes
// back as a value with an unsuccessful status, so callers check both. The host's stop token is
// passed along so that a stopping host can end the run.
std::expected<core::Collected, core::ProcessError> run_script(
    ResumeHost& host, const WorkshopScripts& scripts, const fs::path& data_dir, const fs::path& script,
    const std::vector<fs::path>& args, const core::CollectLimits& limits) {
  core::Command command = sidecar::python_command(scripts.interpreter, data_dir);
  command.arg(script.string());
  for (const auto& arg : args) command.arg(arg.string());
  return core::run_and_collect(std::move(command), limits, host.stop_token());
}

// A missing list and a malformed one both give nothing; the request then goes out with its text
// alone.
std::optional<std::vector<api::WorkshopParagraph>> read_paragraphs(const nlohmann::json& output) {
  const auto found = output.find("paragraphs");
  if (found == output.end()) return std::nullopt;
  auto paragraphs = json::read<std::vector<api::WorkshopParagraph>>(found->dump());
  if (!paragraphs) return std::nullopt;
  return std::move(*paragraphs);
}

// The in-place route: nothing when the edited document went on to the re-add, else why it was not used.
std::optional<std::string> edit_in_place(ResumeHost& host, const PairedWork& work,
                                         std::string_view workshop_id, const WorkshopScripts& scripts,
                                         const api::WorkshopFileResponse& answer, const fs::path& data_dir,
                                         const core::CollectLimits& limits) {
  // The edits belong to one exact source document, found by its hash. Without the hash there is no
  // telling which local file they fit. This text and the ones below end up in the caller's
  // fallback warning.
  if (!answer.source_sha256) return "server did not provide source_sha256";
  const auto source = find_resume_by_sha256(data_dir / kResumesFolder, *answer.source_sha256, {});
  if (!source) return "docx source not found locally by sha256";
  // The suffix keeps this folder apart from the one download_rendered opens for the same id. If
  // sanitising leaves the id "w1" as it is, they are "ombrel-workshop-w1-inplace" and
  // "ombrel-workshop-w1".
  auto folder = WorkFolder::open(host.work_root(), kWorkshopFolderPrefix, workshop_id, kInPlaceSuffix);
  if (!folder) {
    log::warn(log::target::kWorker, "workshop {}: could not stage the in-place edit: {}", workshop_id,
              io_error_text(folder.error()));
    return "could not create a staging directory";
  }
  std::string edits;
  api::write_paragraphs(answer.result_paragraphs, edits);
  const fs::path edits_file = folder->path() / "edits.json";
  std::error_code ignored;
  // The folder may be a reused one, so edits left by an earlier run are cleared before the new
  // ones are written.
  fs::remove(edits_file, ignored);
  if (auto wrote = write_new_file(edits_file, edits); !wrote) {
    log::warn(log::target::kWorker, "workshop {}: could not write the paragraph edits: {}", workshop_id,
              io_error_text(wrote.error()));
    return "could not write the paragraph edits";
  }
  const fs::path output = folder->path() / workshop_file_name(answer.name);
  const auto ran =
      run_script(host, scripts, data_dir, scripts.apply_docx, {*source, output, edits_file}, limits);
  if (!ran) {
    log::warn(log::target::kWorker, "workshop {}: could not run apply_docx.py: {}", workshop_id,
              ran.error().message);
    return "could not run apply_docx.py";
  }
  // Reached only when the script ran; its own error code goes to the log, while the caller gets a
  // fixed text and falls back to the rendered file.
  if (!ran->status.success()) {
    log::warn(log::target::kWorker, "workshop {}: in-place docx edit failed ({})", workshop_id,
              script_error_code(ran->stderr_bytes, kApplyFailed));
    return "apply_docx.py reported a failure";
  }
  log::info(log::target::kWorker, "workshop {}: applied {} paragraph edit(s) in place", workshop_id,
            answer.result_paragraphs.size());
  // From here the edit counts as used. Trouble with placing or adding the document is logged in
  // there and does not lead to the rendered download. `output` is a path of its own, so it stays
  // valid after the folder is moved away.
  readd_workshop_rendition(host, work, answer.name, workshop_id, std::move(*folder), output);
  return std::nullopt;
}

void download_rendered(ResumeHost& host, const PairedWork& work, std::string_view workshop_id,
                       const api::WorkshopFileResponse& answer) {
  const auto fetched = work.call([&](const api::ApiClient& client) {
    return api::download_storage_file(client, answer.download_url_docx);
  });
  if (!fetched.ran()) return;  // its pairing ended
  const auto& bytes = *fetched;
  // Unlike the API calls, this error is already plain text, so it is logged as it is.
  if (!bytes) {
    log::warn(log::target::kWorker, "workshop {}: could not download the rendered file: {}", workshop_id,
              bytes.error());
    return;
  }
  auto folder = WorkFolder::open(host.work_root(), kWorkshopFolderPrefix, workshop_id);
  if (!folder) {
    log::warn(log::target::kWorker, "workshop {}: could not stage the downloaded file: {}", workshop_id,
              io_error_text(folder.error()));
    return;
  }
  const fs::path document = folder->path() / workshop_file_name(answer.name);
  std::error_code ignored;
  fs::remove(document, ignored);
  if (auto wrote = write_new_file(document, *bytes); !wrote) {
    log::warn(log::target::kWorker, "workshop {}: could not write the downloaded file: {}", workshop_id,
              io_error_text(wrote.error()));
    return;
  }
  // Ownership of the folder goes along with the document's path; a folder kept here would be of no
  // use, and one dropped earlier would take the document with it.
  readd_workshop_rendition(host, work, answer.name, workshop_id, std::move(*folder), document);
}

}  // namespace

void workshop_task(ResumeHost& host, const PairedWork& work, const WorkshopScripts& scripts,
                   const api::WorkshopTask& task, const core::CollectLimits& limits) {
  // Begun for a pairing that has ended already: the account that asked is not this computer's.
  if (work.holds()) {
    // A task that is not a text request goes down the file route, so a new task type added to the
    // variant would land there too.
    if (const auto* text = std::get_if<api::WorkshopText>(&task)) {
      run_workshop_text(host, work, scripts, *text, limits);
    } else {
      apply_workshop_file(host, work, api::workshop_id(task), scripts, limits);
    }
  }
  // Runs whether or not the pairing still holds, and after the route has ended, so the id does not
  // stay marked as in flight.
  work.settle([&](WorkerState& s) { s.resumes.workshop_in_flight.erase(api::workshop_id(task)); });
}

// Maps an extractor code to the one reported to the account. An empty result means the code has no
// counterpart, and the caller then only logs it. The views point at literals or constants, so they
// can be kept.
std::string_view workshop_error_code(std::string_view extractor_code) {
  if (extractor_code == "E_TOO_SHORT") return "too_short";
  if (extractor_code == "E_EMPTY_TEXT" || extractor_code == "E_EXTRACT_FAILED") return "unreadable";
  if (extractor_code == "E_UNSUPPORTED_FORMAT") return "unsupported_format";
  if (extractor_code == "E_FILE_NOT_FOUND") return kResumeMissing;
  return {};
}

// Only two things are reported to the account as a failure: a file that is not here, and an
// extractor code that workshop_error_code knows. A script that would not run, unusable output and
// a refused upload are logged and end the task.
void run_workshop_text(ResumeHost& host, const PairedWork& work, const WorkshopScripts& scripts,
                       const api::WorkshopText& task, const core::CollectLimits& limits) {
  const std::string& id = task.workshop_id;
  const fs::path data_dir = data_dir_of(work);
  const auto file = find_resume_by_sha256(data_dir / kResumesFolder, task.rendition_sha256, {});
  if (!file) {
    log::warn(log::target::kWorker, "workshop {}: rendition not found on this device", id);
    report_workshop_failed(work, id, kResumeMissing);
    return;
  }
  const auto ran = run_script(host, scripts, data_dir, scripts.extract_text, {*file}, limits);
  if (!ran) {
    log::warn(log::target::kWorker, "workshop {}: could not run the text extractor: {}", id,
              ran.error().message);
    return;
  }
  if (!ran->status.success()) {
    // A failing extractor that printed no readable error counts as E_EXTRACT_FAILED, which the
    // mapping below turns into "unreadable"; so such a crash is reported, not just logged.
    const std::string code = script_error_code(ran->stderr_bytes, kExtractFailed);
    log::warn(log::target::kWorker, "workshop {}: text extraction failed ({})", id, code);
    if (const auto reported = workshop_error_code(code); !reported.empty())
      report_workshop_failed(work, id, reported);
    return;
  }
  const auto output = json::read<nlohmann::json>(ran->stdout_bytes);
  if (!output) {
    log::warn(log::target::kWorker, "workshop {}: extractor returned malformed JSON", id);
    return;
  }
  // A value that is not an object yields end() here, and the first test below returns before
  // `text` is ever dereferenced.
  const auto text = output->is_object() ? output->find("text") : output->end();
  if (!output->is_object() || text == output->end() || !text->is_string()) {
    log::warn(log::target::kWorker, "workshop {}: extractor returned no text field", id);
    return;
  }
  const auto format = lower_extension(*file);
  // The text is cut to kWorkshopTextChars and copied into a string of its own, because the one
  // from get() lives only until this declaration ends. Paragraphs go along for docx alone, the one
  // format apply_workshop_file edits in place.
  api::WorkshopTextRequest request{
      .workshop_id = id,
      .sha256 = task.rendition_sha256,
      .text = std::string(core::utf8_prefix(text->get<std::string>(), kWorkshopTextChars)),
      .paragraphs = format == "docx" ? read_paragraphs(*output) : std::nullopt,
      .format = format,
      .idempotency_key = {}};
  request.idempotency_key = api::new_idempotency_key();
  // The extractor may have run long enough for the pairing to end: the text then goes to nobody.
  const auto sent =
      work.call([&](const api::ApiClient& client) { return api::send_workshop_text(client, request); });
  if (!sent.ran()) return;
  if (!*sent) {
    log::warn(log::target::kWorker, "workshop {}: text upload refused ({})", id, sent->error().code_text());
    return;
  }
  log::info(log::target::kWorker, "workshop {}: source text uploaded", id);
}

// Gives nothing back: a report that fails is logged here, and the caller ends its task the same
// way in either case.
void report_workshop_failed(const PairedWork& work, std::string_view workshop_id,
                            std::string_view error_code) {
  const auto reported = work.call([&](const api::ApiClient& client) {
    return api::report_workshop_failure(client, workshop_id, error_code);
  });
  if (!reported.ran()) return;  // its pairing ended
  const auto& answer = *reported;
  // Three endings: the report failed, it arrived but was ignored, or it was taken. `ignored` and
  // `refunded` exist only in an answer, so the error is ruled out first.
  if (!answer) {
    log::warn(log::target::kWorker, "workshop {}: could not report failure ({}); will retry", workshop_id,
              answer.error().code_text());
  } else if (answer->ignored) {
    log::info(log::target::kWorker, "workshop {}: failure report ignored (already past text_wanted)",
              workshop_id);
  } else {
    log::info(log::target::kWorker, "workshop {}: reported failed ({}), refunded={}", workshop_id, error_code,
              answer->refunded);
  }
}

void apply_workshop_file(ResumeHost& host, const PairedWork& work, std::string_view workshop_id,
                         const WorkshopScripts& scripts, const core::CollectLimits& limits) {
  const fs::path data_dir = data_dir_of(work);
  const auto asked = work.call([&](const api::ApiClient& client) {
    return api::workshop_file(client, workshop_id, api::new_idempotency_key());
  });
  // Answered after its pairing ended: the document is not fetched, placed or added for the next one.
  if (!asked.ran() || !work.holds()) return;
  const auto& answer = *asked;
  if (!answer) {
    // This one code ends the task without a warning; other errors are logged.
    if (answer.error().is_coded() && answer.error().code() == kWorkshopState) return;
    log::warn(log::target::kWorker, "workshop {}: could not get the workshop file ({})", workshop_id,
              answer.error().code_text());
    return;
  }
  // Both are needed for the in-place edit: a docx source and at least one paragraph. A PDF source,
  // or a docx with an empty list, goes straight to the rendered download.
  if (answer->source_format == "docx" && !answer->result_paragraphs.empty()) {
    const auto not_used = edit_in_place(host, work, workshop_id, scripts, *answer, data_dir, limits);
    // Mind the sense: an empty result means the edit was used and the work is done, and a text is
    // the reason it was not.
    if (!not_used) return;
    log::warn(log::target::kWorker,
              "workshop {}: in-place docx edit not used ({}); falling back to the rendered download",
              workshop_id, *not_used);
  }
  download_rendered(host, work, workshop_id, *answer);
}

// Takes the staging folder by value because `document` lies inside it: the folder has to last
// until the placing is over and is then removed here. Then come the account's row, the kit row and
// the upload, in that order, since the later steps need the id the account gives.
void readd_workshop_rendition(ResumeHost& host, const PairedWork& work, const std::string& name,
                              std::string_view workshop_id, WorkFolder staging, const fs::path& document) {
  // Placed in the gate's section: an ended pairing's document never enters "resumes".
  const auto placing = copy_into_resumes(work, document);
  staging.remove();
  if (!placing.ran()) return;
  const auto& placed = *placing;
  if (!placed) {
    log::warn(log::target::kWorker, "workshop {}: {}", workshop_id, place_file_error(placed.error()));
    return;
  }
  const auto added = work.call([&](const api::ApiClient& client) {
    // Hash and size are those of the placed file, so the account's row describes the bytes the
    // upload will later read. The format is fixed, as both routes deliver a docx.
    return api::add_resume(client, {.name = name,
                                    .format = "docx",
                                    .sha256 = placed->sha256,
                                    .size_bytes = placed->size,
                                    .idempotency_key = api::new_idempotency_key()});
  });
  if (!added.ran()) return;  // its pairing ended
  const auto& answer = *added;
  if (!answer) {
    log::warn(log::target::kWorker, "workshop {}: could not re-add the rendered file ({})", workshop_id,
              answer.error().code_text());
    return;
  }
  // Kit row, kit file and upload mark change in one section, and not at all once the pairing has
  // ended.
  work.apply([&](WorkerState& s) {
    put_kit_row(s.resumes.kit, kit_row(*answer));
    config::save_resume_kit(s.resumes.kit, s.data_dir);
    log::info(log::target::kWorker, "workshop {}: rendition re-added and linked", workshop_id);
    // insert().second is true only when the id was not there, so a transfer already running for it
    // keeps its mark and no second one starts. The mark goes in before the upload starts because
    // save_resume_task erases it at the end.
    if (s.resumes.transfers.insert(answer->id).second)
      host.start_upload(work, {answer->id, placed->path, "docx"});
  });
}

}  // namespace ombrel::worker
