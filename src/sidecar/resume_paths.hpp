// Which résumé files go with a fill: the person's chosen rendition alone, or else the first non-PDF and the
// first PDF of the kit that have a file on this computer. Each goes out as a staged copy.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "records/pick.hpp"

namespace ombrel::sidecar {

struct ResumePaths {
  std::optional<std::filesystem::path> resume_path;      // not a PDF
  std::optional<std::filesystem::path> resume_pdf_path;  // a PDF

  bool operator==(const ResumePaths&) const = default;
};

// Finds the file of a rendition by its content's SHA-256.
using FindResume =
    std::function<std::optional<std::filesystem::path>(const records::ResumeRendition& rendition)>;
// Makes the copy the engine may upload; nothing when staging failed.
using StageResume = std::function<std::optional<std::filesystem::path>(
    std::span<const records::ResumeRendition> kit, const records::ResumeRendition& rendition,
    const std::filesystem::path& file)>;

// A file is a PDF when its name has a dot that is not its first character and exactly "pdf" after the last
// dot, in any letter case.
bool is_pdf(const std::filesystem::path& file);

ResumePaths pick_resume_paths(std::span<const records::ResumeRendition> kit, const FindResume& find,
                              const StageResume& stage);

}  // namespace ombrel::sidecar
