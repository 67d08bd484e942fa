// Where the panel window may stand: inside its monitor's work area, and the saved position at start.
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
// The panel's width in logical pixels; its height is App::panel_height.
inline constexpr double kPanelWidth = 360;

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

// Whether a saved top-left corner lies inside a work area (right and bottom edges excluded).
bool lies_in(const platform::PhysicalRect& area, platform::PhysicalPosition corner);

// The first monitor, in the given order, whose work area holds the corner.
std::optional<platform::Monitor> monitor_holding(std::span<const platform::Monitor> monitors,
                                                 platform::PhysicalPosition corner);

}  // namespace ombrel::app
