/*
 * Answers both questions by looking for entries on disk; nothing is run, and a lookup error counts
 * as absent.
 */
#include "browser/browsers_dir.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace ombrel::browser {

bool revision_installed(const std::filesystem::path& data_dir, const std::string& revision) {
  std::error_code ignored;
  const auto marker = data_dir / "ms-playwright" / ("chromium-" + revision) / "INSTALLATION_COMPLETE";
  // The link itself is examined, not its target, so a dangling symbolic link counts as installed.
  return std::filesystem::exists(std::filesystem::symlink_status(marker, ignored));
}

ChromePresence chrome_present(const std::filesystem::path& root,
                              const std::optional<std::filesystem::path>& home) {
  std::error_code ignored;
  ChromePresence presence;
  for (const char* program :
       {"opt/google/chrome/chrome", "usr/bin/google-chrome", "usr/bin/google-chrome-stable"}) {
    presence.app_installed = presence.app_installed || std::filesystem::exists(root / program, ignored);
  }
  presence.profile_present = home && std::filesystem::exists(*home / ".config" / "google-chrome", ignored);
  return presence;
}

ChromePresence chrome_present() {
  const char* home = std::getenv("HOME");
  // An empty HOME is taken as unset; otherwise the profile would be sought at
  // .config/google-chrome under the current directory.
  return chrome_present(
      "/", home != nullptr && *home != '\0' ? std::optional<std::filesystem::path>(home) : std::nullopt);
}

}  // namespace ombrel::browser
