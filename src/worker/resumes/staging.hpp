// Staging a résumé for a job-site upload: the job site shows the employer the uploaded file's name, so the
// engine gets a copy under a clean display name built from the rendition's own name, in a folder of its
// own per rendition: DATA/upload/<sanitised id>/<display name>.
//
//   auto stage = worker::resume_stager(state.data_dir);             // what sidecar::pick_resume_paths takes
//   auto paths = sidecar::pick_resume_paths(pick.resume_renditions, find, stage);
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>

#include "records/pick.hpp"
#include "sidecar/resume_paths.hpp"

namespace ombrel::worker {

inline constexpr std::string_view kStagedHashMismatch = "the staged copy does not match the resume's hash";

// The staged copy of row `position` of `kit` (which must name a row), made from the résumé file with the
// row's SHA-256 (preferring one named like the row), else from `file`. Nothing without `file`. A copy
// already there with the row's SHA-256 is reused; otherwise the folder is emptied and the copy made and
// checked. Failures log "could not stage {} for upload: {}" and give nothing. Stagings of one folder take
// turns; the worker-state lock is not needed.
std::optional<std::filesystem::path> stage_resume_for_upload(
    const std::filesystem::path& data_dir, std::span<const records::ResumeRendition> kit,
    std::size_t position, const std::optional<std::filesystem::path>& file);

// stage_resume_for_upload in the shape the engine request's résumé choice takes (the rendition is one of
// the kit's own rows).
sidecar::StageResume resume_stager(std::filesystem::path data_dir);

}  // namespace ombrel::worker
