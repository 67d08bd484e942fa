// The tray icon's identity, its menu and the texts the refresher shows.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "platform/status_icon.hpp"

namespace ombrel::tray_icon {

// The refresher finds the icon by this id.
inline constexpr std::string_view kTrayId = "ombrel";
inline constexpr std::string_view kInitialTooltip = "Ombrel worker";

namespace item {
inline constexpr std::string_view kPause = "pause";
inline constexpr std::string_view kResume = "resume";
inline constexpr std::string_view kWeb = "web";
inline constexpr std::string_view kAddResume = "add_resume";
inline constexpr std::string_view kQuit = "quit";
}  // namespace item

inline constexpr std::string_view kAddResumeText = "Add resume…";
inline constexpr std::string_view kAddResumeNeededText = "⚠ Add resume… (needed to continue)";

// The five items in menu order, all enabled; "Pause" and "Resume" are both always there.
std::vector<platform::TrayMenuItem> menu_items();

// The add-résumé item's text, loud while the job runner waits for a résumé file.
std::string_view add_resume_text(bool needed);

}  // namespace ombrel::tray_icon
