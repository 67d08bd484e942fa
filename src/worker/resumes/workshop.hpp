// The workshop tasks the queue puller starts: the account rewrites a résumé of the kit, and asks this
// computer for the résumé's text (Text) or hands back the rewritten document (File).
//
//   workshop_task(host, work, scripts, task)      runs either kind, then clears the id from
//                                                 `workshop_in_flight`
//   run_workshop_text(host, work, scripts, task)  extract_text.py on the résumé file, the text to the
//                                                 account; the only place that reports a failed workshop
//   apply_workshop_file(host, work, id, scripts)  apply_docx.py on the source document when the account
//                                                 sent paragraph edits, else the rendered document
//                                                 downloaded; the result re-added to the kit and uploaded
//
// A workshop task is work of the pairing whose pull brought it (worker/state/paired_work.hpp): one whose
// pairing ended before it began does nothing, and each of its requests, the placing of a document in
// DATA/resumes and the re-added rendition's entry in the kit pass the work's gate when they happen.
//
// The helper scripts run with the engine's clean interpreter, input closed, both outputs collected within
// caps, under a time limit after which their whole process group is killed; a run past its limit or caps
// counts as a run that could not be made.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/queue.hpp"
#include "core/process/collect.hpp"
#include "worker/resumes/host.hpp"
#include "worker/resumes/jobs.hpp"
#include "worker/resumes/work_folder.hpp"

namespace ombrel::worker {

// What one helper script run may take. A résumé's text is cut to 40,000 characters, so eight megabytes of
// output leave room for its paragraphs; errors are one short JSON object.
inline constexpr core::CollectLimits kWorkshopScriptLimits{
    .timeout = std::chrono::minutes(3), .max_stdout = 8 * 1024 * 1024, .max_stderr = 256 * 1024};

inline constexpr std::size_t kWorkshopTextChars = 40'000;

void workshop_task(ResumeHost& host, const PairedWork& work, const WorkshopScripts& scripts,
                   const api::WorkshopTask& task, const core::CollectLimits& limits = kWorkshopScriptLimits);

void run_workshop_text(ResumeHost& host, const PairedWork& work, const WorkshopScripts& scripts,
                       const api::WorkshopText& task,
                       const core::CollectLimits& limits = kWorkshopScriptLimits);

// The account's error code for an extractor's code; empty for a code the account does not take.
std::string_view workshop_error_code(std::string_view extractor_code);

// Reports the workshop failed under `error_code`, with a key that is the same for the same failure; logs
// how it went.
void report_workshop_failed(const PairedWork& work, std::string_view workshop_id,
                            std::string_view error_code);

void apply_workshop_file(ResumeHost& host, const PairedWork& work, std::string_view workshop_id,
                         const WorkshopScripts& scripts,
                         const core::CollectLimits& limits = kWorkshopScriptLimits);

// Places the document in DATA/resumes (the staging folder is removed then, whatever happened), registers
// it with the account as a new "docx" rendition named `name`, enters it into the kit and starts its upload.
void readd_workshop_rendition(ResumeHost& host, const PairedWork& work, const std::string& name,
                              std::string_view workshop_id, WorkFolder staging,
                              const std::filesystem::path& document);

}  // namespace ombrel::worker
