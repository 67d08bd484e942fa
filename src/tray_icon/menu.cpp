/*
 * Builds the tray menu's items and chooses the add-résumé wording, which starts in its plain form
 * and which RefresherMemory::menu_text_change fetches again when the need changes.
 */
#include "tray_icon/menu.hpp"

#include <string>

namespace ombrel::tray_icon {

std::vector<platform::TrayMenuItem> menu_items() {
  const auto entry = [](std::string_view id, std::string_view text) {
    return platform::TrayMenuItem{std::string(id), std::string(text), true};
  };
  return {entry(item::kPause, "Pause"), entry(item::kResume, "Resume"), entry(item::kWeb, "Open web app"),
          entry(item::kAddResume, kAddResumeText), entry(item::kQuit, "Quit Ombrel Worker")};
}

std::string_view add_resume_text(bool needed) { return needed ? kAddResumeNeededText : kAddResumeText; }

}  // namespace ombrel::tray_icon
