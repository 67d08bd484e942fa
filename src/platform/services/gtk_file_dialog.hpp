// The file-open dialog: GtkFileChooserNative (the desktop portal's dialog where there is one), shown on
// the shell's main thread, its answer handed to the waiting caller.
#pragma once

#include "platform/file_dialog.hpp"
#include "platform/window_shell.hpp"

namespace ombrel::platform {

class GtkFileDialog final : public FileDialog {
 public:
  explicit GtkFileDialog(WindowShell& shell) : shell_(shell) {}
  Result<std::optional<std::filesystem::path>> pick_file(OpenFileRequest request) override;

 private:
  WindowShell& shell_;
};

// A glob that matches the extension in any letter case ("pdf" -> "*.[pP][dD][fF]").
std::string case_blind_pattern(std::string_view extension);

}  // namespace ombrel::platform
