// The résumé kit in the panel view: for each rendition whether its file is on this computer, how it
// syncs, and which file a fill would use; the banner and the breaker message around it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "panel/view.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::panel {

// The résumé folder as the last scan saw it: each content digest with the first file listed that has it.
struct ResumeScan {
  std::unordered_map<std::string, std::filesystem::path> by_sha256;
};

// Lists the résumé folder and hashes what changed since the last scan (length and modification time
// kept in the state's cache, under the cache's own lock). A folder that cannot be listed is empty.
ResumeScan scan_resumes(const worker::WorkerState& state);

struct KitView {
  std::vector<ResumeRendition> rows;
  std::optional<PanelCard> banner;
  std::optional<std::string> breaker_message;
};

KitView kit_view(const worker::WorkerState& state, const ResumeScan& scan);

// Whether a file counts as a PDF: the text after the last dot of its name is "pdf" in any case.
bool is_pdf_file(const std::filesystem::path& file);

}  // namespace ombrel::panel
