// The four commands the invoke handler runs at once on the main thread: hiding the panel, opening an
// address in the person's browser, the page's height, and its measurements for the log.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/app.hpp"
#include "app/placement.hpp"
#include "panel/command_support.hpp"

namespace ombrel::panel {

inline constexpr std::uint32_t kMinPanelHeight = app::kMinPageHeight;
inline constexpr std::uint32_t kMaxPanelHeight = app::kMaxPageHeight;

Reply hide_panel(const app::AppHandle& app);
// The web app, the browser download page, or a job site whose password this computer keeps.
Reply open_external(const app::AppHandle& app, std::string_view url);
// Stores the clamped height (the page's own pixels); sizes the window for it only while it is visible,
// and the view the page lays out in always. The page has drawn a view: a show of the panel that waits for
// it happens now.
Reply set_panel_height(const app::AppHandle& app, std::uint32_t height);
Reply report_panel_metrics(const app::AppHandle& app, double inner_width, double inner_height,
                           double device_pixel_ratio);

}  // namespace ombrel::panel
