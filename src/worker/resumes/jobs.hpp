// What the queue puller hands the résumé tasks it starts: a kit file to save to the account, and the
// workshop's scripts.
#pragma once

#include <filesystem>
#include <string>

namespace ombrel::worker {

// A résumé file of the kit that waits to be saved to the account.
struct ResumeUploadJob {
  std::string resume_id;
  std::filesystem::path file;
  std::string format;

  bool operator==(const ResumeUploadJob&) const = default;
};

// The engine's interpreter and the workshop's two scripts, resolved once by set-up.
struct WorkshopScripts {
  std::string interpreter;
  std::filesystem::path extract_text;
  std::filesystem::path apply_docx;

  bool operator==(const WorkshopScripts&) const = default;
};

}  // namespace ombrel::worker
