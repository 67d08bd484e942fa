// The native file-open dialog.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace ombrel::platform {

struct FileFilter {
  std::string name;                     // "Résumé"
  std::vector<std::string> extensions;  // without the dot: "pdf", "docx"
};

struct OpenFileRequest {
  std::string title;
  std::vector<FileFilter> filters;
};

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // Shows the dialog on the main thread and blocks the calling thread until the person closes it; never
  // call it on the main thread. The chosen file, nothing when cancelled, an error when it can't be shown.
  virtual Result<std::optional<std::filesystem::path>> pick_file(OpenFileRequest request) = 0;
};

}  // namespace ombrel::platform
