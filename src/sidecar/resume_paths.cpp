/*
 * Sorts a kit's renditions into at most one PDF and one other file, then stages a copy of each.
 * The finder is asked first, and the name of the file it returns, not the rendition's own data,
 * decides which of the two places it fills. Staging begins only once the selection is settled, so
 * a rendition that was passed over is not staged.
 */
#include "sidecar/resume_paths.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace ombrel::sidecar {

bool is_pdf(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  if (name.empty() || name == "..") return false;
  const auto dot = name.rfind('.');
  // A dot in first place marks a hidden file, so ".pdf" has no extension here, while "cv.old.PDF"
  // counts as a PDF.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string extension = name.substr(dot + 1);
  return extension.size() == 3 && std::equal(extension.begin(), extension.end(), "pdf", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

ResumePaths pick_resume_paths(std::span<const records::ResumeRendition> kit, const FindResume& find,
                              const StageResume& stage) {
  ResumePaths paths;
  const records::ResumeRendition* document = nullptr;
  const records::ResumeRendition* pdf = nullptr;
  std::optional<std::filesystem::path> document_file;
  std::optional<std::filesystem::path> pdf_file;

  const auto chosen =
      std::find_if(kit.begin(), kit.end(), [](const auto& rendition) { return rendition.chosen; });
  if (chosen != kit.end()) {
    auto file = find(*chosen);
    // A chosen rendition without a file ends the search with both paths empty. Falling through to
    // the others would send one the person did not choose.
    if (!file) return paths;
    if (is_pdf(*file)) {
      pdf = &*chosen;
      pdf_file = std::move(file);
    } else {
      document = &*chosen;
      document_file = std::move(file);
    }
  } else {
    for (const auto& rendition : kit) {
      if (document && pdf) break;
      auto file = find(rendition);
      if (!file) continue;
      if (is_pdf(*file)) {
        if (!pdf) {
          pdf = &rendition;
          pdf_file = std::move(file);
        }
      } else if (!document) {
        document = &rendition;
        document_file = std::move(file);
      }
    }
  }
  // The two stagings are independent: when one fails, its path stays empty and the other is still
  // tried.
  if (document) paths.resume_path = stage(kit, *document, *document_file);
  if (pdf) paths.resume_pdf_path = stage(kit, *pdf, *pdf_file);
  return paths;
}

}  // namespace ombrel::sidecar
