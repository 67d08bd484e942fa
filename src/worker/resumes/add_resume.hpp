// Adding a résumé from this computer: the file dialog, the copy into DATA/resumes, the registration with
// the account, the new kit row, its upload, the résumé breaker and the requeue of résumé parks.
//
// The panel command `add_resume_via_dialog` and the tray item "add_resume" both run
// add_resume_from_dialog: nothing back means added or cancelled, a text is the failure to report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "worker/resumes/host.hpp"

namespace ombrel::worker {

inline constexpr std::string_view kUnsupportedFormatText = "That file type isn't supported (pdf, docx, txt).";
inline constexpr std::string_view kAddFailedText = "Couldn't add the resume. Try again.";

class ResumeAddError {
 public:
  enum class Kind : std::uint8_t { UnsupportedFormat, CopyFailed, ServerRefused };

  static ResumeAddError unsupported_format() { return ResumeAddError(Kind::UnsupportedFormat, {}); }
  static ResumeAddError copy_failed() { return ResumeAddError(Kind::CopyFailed, {}); }
  static ResumeAddError server_refused(std::string code) {
    return ResumeAddError(Kind::ServerRefused, std::move(code));
  }

  Kind kind() const { return kind_; }
  // "unsupported_format", "copy_failed" or "server_refused:{code}".
  std::string display() const;
  // "UnsupportedFormat", "CopyFailed", `ServerRefused("E_X")`.
  std::string debug() const;

 private:
  ResumeAddError(Kind kind, std::string code) : kind_(kind), code_(std::move(code)) {}
  Kind kind_;
  std::string code_;
};

// What the kit card says about a failed add.
std::string_view resume_add_user_text(const ResumeAddError& error);

// "pdf", "docx" or "txt" from the file's extension in any letter case; nothing for any other file.
std::optional<std::string> resume_format(const std::filesystem::path& file);

// Shows the file dialog (filter "Résumé": pdf, docx, txt) and waits for the person; adds the chosen file.
// Never call it on the main thread. Cancelled: nothing, and nothing changes. A dialog that can't be
// shown is logged and its text returned.
std::optional<std::string> add_resume_from_dialog(ResumeHost& host);

// Adds a file the person chose; nothing on success, else the error's display text. The kit card's busy
// flag and message follow the add; the state is pushed when it ends.
std::optional<std::string> add_picked_resume(ResumeHost& host, const std::filesystem::path& picked);

}  // namespace ombrel::worker
