// Whether the engine's pinned browser build is installed, and whether the person's own Chrome is on this
// computer.
#pragma once

#include <filesystem>
#include <optional>

namespace ombrel::browser {

// Whether DATA/ms-playwright/chromium-{revision}/INSTALLATION_COMPLETE exists (any kind of entry).
bool revision_installed(const std::filesystem::path& data_dir, const std::string& revision);

struct ChromePresence {
  bool app_installed = false;
  bool profile_present = false;
};

// Google Chrome's program (under /opt/google/chrome, or google-chrome on the standard program folders) and
// its profile folder (~/.config/google-chrome); neither is used by the engine.
ChromePresence chrome_present();
ChromePresence chrome_present(const std::filesystem::path& root,
                              const std::optional<std::filesystem::path>& home);

}  // namespace ombrel::browser
