// Where the panel window may stand and how tall it is: inside its monitor's work area, the saved position at
// start, and the height of its page at the page's zoom.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/geometry.hpp"
#include "platform/window.hpp"
#include "platform/window_shell.hpp"

namespace ombrel::app {

// The label of the panel window, the application's only window.
inline constexpr std::string_view kMainWindowLabel = "main";
// Pixels kept free between the panel and each edge of the work area.
inline constexpr std::int32_t kScreenMargin = 8;
// The panel's width in logical pixels; its height follows App::panel_height, the page's height in the
// page's own pixels, which the page keeps between these two.
inline constexpr double kPanelWidth = 360;
inline constexpr std::uint32_t kMinPageHeight = 200;
inline constexpr std::uint32_t kMaxPageHeight = 640;

// The panel window, or nothing. Main thread only.
std::shared_ptr<platform::Window> main_window(platform::WindowShell& shell);

// Per axis, with the work area at `area_start` of `area_extent` and the window at `position` of `extent`:
// the position that keeps the window inside with the margin. When the window is larger than the area less
// both margins, its near edge goes 8 pixels inside and its far edge lies outside.
std::int32_t on_screen_coordinate(std::int32_t area_start, std::uint32_t area_extent, std::int32_t position,
                                  std::uint32_t extent);

// Moves the window inside its current monitor's work area when it is not, logging the move. Every failure
// of the window shell ends it quietly; without a monitor it does nothing. Main thread only.
void keep_panel_on_screen(platform::Window& window);

// The tallest the panel may be, in logical pixels: the tallest page at the page's zoom (the desktop's text
// scale), and no more than its monitor's work area holds within the margins. Main thread only.
double tallest_panel(platform::Window& window);

// Lets the page lay out in a view as tall as the panel may be: the page never draws a box taller, so the
// window it asks for shows all of it, and a page with more to show scrolls inside. Main thread only.
void fit_panel_view(platform::Window& window);

// Sizes the panel for a page `page_height` of its own pixels tall: that at the page's zoom, up to the
// tallest it may be; and fits its view. Failures of the window shell are ignored. Main thread only.
void size_panel(platform::Window& window, std::uint32_t page_height);

// Whether a saved top-left corner lies inside a work area (right and bottom edges excluded).
bool lies_in(const platform::PhysicalRect& area, platform::PhysicalPosition corner);

// The first monitor, in the given order, whose work area holds the corner.
std::optional<platform::Monitor> monitor_holding(std::span<const platform::Monitor> monitors,
                                                 platform::PhysicalPosition corner);

}  // namespace ombrel::app
