#include "browser/browsers_dir.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

#include "core/process/utf8.hpp"

namespace ombrel::browser {

std::optional<std::filesystem::path> installed_browsers_dir(const std::filesystem::path& data_dir) {
  if (const char* value = std::getenv("PLAYWRIGHT_BROWSERS_PATH"); value != nullptr && *value != '\0') {
    return std::filesystem::path(value);
  }
  const auto browsers = data_dir / "ms-playwright";
  std::error_code error;
  std::filesystem::directory_iterator listing(browsers, error);
  if (error) return std::nullopt;
  for (auto entry = listing; entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    if (error) break;
    const std::string name = core::to_utf8_lossy(entry->path().filename().native());
    if (name.size() <= 8 || !name.starts_with("chromium-")) continue;
    std::error_code ignored;
    if (std::filesystem::is_regular_file(entry->path() / "INSTALLATION_COMPLETE", ignored)) return browsers;
  }
  return std::nullopt;
}

bool revision_installed(const std::filesystem::path& data_dir, const std::string& revision) {
  std::error_code ignored;
  const auto marker = data_dir / "ms-playwright" / ("chromium-" + revision) / "INSTALLATION_COMPLETE";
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
  return chrome_present(
      "/", home != nullptr && *home != '\0' ? std::optional<std::filesystem::path>(home) : std::nullopt);
}

}  // namespace ombrel::browser
