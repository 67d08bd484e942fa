/*
 * Turns the worker's résumé kit and the files in the résumé folder into the rows the panel shows.
 * The scan maps content digests to paths, and the view then matches renditions to files by digest
 * alone, so a renamed file still counts as present. The view works only from the state and the
 * scan it is given, so a stale scan gives stale rows.
 */
#include "panel/resume_kit_view.hpp"

#include <system_error>
#include <unordered_set>

#include "worker/files/files.hpp"
#include "worker/resumes/kit.hpp"

namespace ombrel::panel {
namespace {

constexpr std::string_view kBannerTitle = "Add your resume on this computer.";
constexpr std::string_view kBannerBody =
    "Your resume is on your other computer. Add it here too, from the tray menu.";
constexpr std::string_view kBreakerMessage = "Add your resume to keep going.";
constexpr std::uint32_t kBreakerTripped = 2;

}  // namespace

bool is_pdf_file(const std::filesystem::path& file) {
  // extension() gives nothing for "..", ".pdf" and other names whose only dot leads them.
  std::string extension = file.filename().extension().string();
  // The extension includes its dot, so "CV.PDF" gives ".PDF", four bytes, which are lowered by
  // ASCII rules whatever the locale.
  if (extension.size() != 4) return false;
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return extension == ".pdf";
}

ResumeScan scan_resumes(const worker::WorkerState& state) {
  const std::filesystem::path folder = state.data_dir / worker::kResumesFolder;
  core::Guarded<worker::ResumeHashes>& cache = *state.resumes.hash_cache;
  ResumeScan scan;
  std::error_code error;
  std::filesystem::directory_iterator listing(folder, error);
  if (error) {
    // The cached hashes go too, so files are hashed afresh once the folder can be listed again.
    cache.with([](worker::ResumeHashes& hashes) { hashes.clear(); });
    return scan;
  }
  std::unordered_set<std::string> listed;
  for (const auto& path : worker::list_files(std::move(listing))) {
    listed.insert(path.string());
    if (auto digest = worker::cached_resume_digest(cache, path)) scan.by_sha256.try_emplace(*digest, path);
  }
  // Files that left the folder leave the cache too.
  cache.with([&](worker::ResumeHashes& hashes) {
    std::erase_if(hashes, [&](const auto& entry) { return !listed.contains(entry.first); });
  });
  return scan;
}

KitView kit_view(const worker::WorkerState& state, const ResumeScan& scan) {
  KitView kit;
  kit.rows.reserve(state.resumes.kit.size());
  bool any_on_device = false;
  for (const auto& rendition : state.resumes.kit) {
    ResumeRendition row;
    row.id = rendition.id;
    row.name = rendition.name;
    row.version = rendition.version;
    row.sha256 = rendition.sha256;
    row.format = rendition.format;
    row.chosen = rendition.chosen;
    row.on_this_device = scan.by_sha256.contains(rendition.sha256);
    // A file that is here wins over a recorded failed download.
    if (row.on_this_device) {
      row.sync_state = "local";
    } else if (state.resumes.failed_downloads.contains(rendition.id)) {
      row.sync_state = "no_bytes";
    } else {
      row.sync_state = "pending";
    }
    any_on_device = any_on_device || row.on_this_device;
    kit.rows.push_back(std::move(row));
  }

  if (state.resumes.kit_received) {
    auto chosen = std::find_if(kit.rows.begin(), kit.rows.end(), [](const auto& row) { return row.chosen; });
    // A chosen rendition rules out the fallback below even when its file is absent; then no row is
    // marked.
    if (chosen != kit.rows.end()) {
      chosen->used_for_applications = chosen->on_this_device;
    } else {
      // With none chosen, the first local PDF and the first local file of another kind are both
      // marked: a.docx, b.pdf, c.pdf marks a and b.
      bool pdf_marked = false;
      bool other_marked = false;
      for (auto& row : kit.rows) {
        if (!row.on_this_device) continue;
        // at() finds the digest, since on_this_device came from this same scan.
        const bool pdf = is_pdf_file(scan.by_sha256.at(row.sha256));
        bool& marked = pdf ? pdf_marked : other_marked;
        if (marked) continue;
        marked = true;
        row.used_for_applications = true;
      }
    }
  }

  if (!kit.rows.empty() && !any_on_device)
    kit.banner = PanelCard{std::string(kBannerTitle), std::string(kBannerBody)};
  if (state.jobs.resume_breaker >= kBreakerTripped) kit.breaker_message = std::string(kBreakerMessage);
  return kit;
}

}  // namespace ombrel::panel
