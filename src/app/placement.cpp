/*
 * Works out where the panel stands and how large it is, across three units. Positions and work
 * areas are physical pixels; dividing by the monitor's scale factor gives logical pixels, and a
 * page height becomes logical when multiplied by the zoom. tallest_panel gives the limit for both
 * the window and its view, so size_panel never makes the window taller than the view. Failed
 * queries fall back to a default or end the step.
 */
#include "app/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log/log.hpp"

namespace ombrel::app {
namespace {

// Geometry comes from the desktop; the arithmetic is done wide and brought back into range, never wrapped.
std::int32_t saturate(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The page's zoom; 1 where it can't be read or makes no sense.
double zoom_of(const platform::Window& window) {
  // value_or covers only a failed read; the next line also turns NaN, infinity, zero and negative
  // zooms into 1.
  const double zoom = window.page_zoom().value_or(1.0);
  return std::isfinite(zoom) && zoom > 0 ? zoom : 1.0;
}

}  // namespace

std::shared_ptr<platform::Window> main_window(platform::WindowShell& shell) {
  auto window = shell.find_window(kMainWindowLabel);
  if (window == nullptr || window->label() != kMainWindowLabel) return nullptr;
  return window;
}

std::int32_t on_screen_coordinate(std::int32_t area_start, std::uint32_t area_extent, std::int32_t position,
                                  std::uint32_t extent) {
  const std::int64_t lowest = std::int64_t{area_start} + kScreenMargin;
  // The 64-bit start makes the whole sum signed and wide, so a window larger than the area gives a
  // low number instead of wrapping. Start 0, area 1920 and window 360 give 1552.
  const std::int64_t highest = std::int64_t{area_start} + area_extent - extent - kScreenMargin;
  // The lower bound is applied last and so wins when the two cross: area 300 and window 360 give
  // highest -68, and the result is 8.
  return saturate(std::max(lowest, std::min<std::int64_t>(position, highest)));
}

void keep_panel_on_screen(platform::Window& window) {
  const auto monitor = window.current_monitor();
  // Two checks: the query itself may fail, or it may succeed and find no monitor.
  if (!monitor || !monitor->has_value()) return;
  const auto position = window.outer_position();
  const auto size = window.outer_size();
  if (!position || !size) return;
  const platform::PhysicalRect& area = (*monitor)->work_area;
  const platform::PhysicalPosition moved{
      on_screen_coordinate(area.position.x, area.size.width, position->x, size->width),
      on_screen_coordinate(area.position.y, area.size.height, position->y, size->height)};
  // A panel already in place is neither moved nor logged.
  if (moved == *position) return;
  log::info(log::target::kLib, "panel was off-screen at ({}, {}); moved to ({}, {})", position->x,
            position->y, moved.x, moved.y);
  (void)window.set_position(moved);
}

double tallest_panel(platform::Window& window) {
  double tallest = kMaxPageHeight * zoom_of(window);
  if (const auto monitor = window.current_monitor(); monitor && monitor->has_value()) {
    const double scale = (*monitor)->scale_factor > 0 ? (*monitor)->scale_factor : 1.0;
    // The margins are physical pixels, so they come off before the division. A work area 1040 high
    // at scale 1.5 gives 1024 / 1.5, floored to 682; at zoom 1.25 the page's own limit is 800, so
    // 682 is used.
    const double usable =
        (static_cast<double>((*monitor)->work_area.size.height) - 2.0 * kScreenMargin) / scale;
    tallest = std::min(tallest, std::floor(usable));
  }
  // A work area that holds hardly anything still leaves the panel a size.
  return std::max(tallest, static_cast<double>(kMinPageHeight));
}

void fit_panel_view(platform::Window& window) {
  (void)window.set_view_size({kPanelWidth, tallest_panel(window)});
}

// The tiny subtraction keeps floating-point error from adding a pixel: 200 at zoom 1.1 comes out
// just above 220, and would otherwise round up to 221.
void size_panel(platform::Window& window, std::uint32_t page_height) {
  const double tallest = tallest_panel(window);
  // Rounded up: a window a fraction shorter than the page's box would cut its last row of pixels.
  const double height = std::min(tallest, std::ceil(page_height * zoom_of(window) - 1e-6));
  (void)window.set_inner_size({kPanelWidth, height});
  (void)window.set_view_size({kPanelWidth, tallest});
}

// Widened so that adding the extent can't overflow. An area from 0 of width 1920 holds x 1919 but
// not 1920, which belongs to a neighbour starting there.
bool lies_in(const platform::PhysicalRect& area, platform::PhysicalPosition corner) {
  const std::int64_t x = corner.x;
  const std::int64_t y = corner.y;
  return area.position.x <= x && x < std::int64_t{area.position.x} + area.size.width &&
         area.position.y <= y && y < std::int64_t{area.position.y} + area.size.height;
}

std::optional<platform::Monitor> monitor_holding(std::span<const platform::Monitor> monitors,
                                                 platform::PhysicalPosition corner) {
  for (const auto& monitor : monitors) {
    if (lies_in(monitor.work_area, corner)) return monitor;
  }
  // A corner on a monitor but outside its work area, such as under a taskbar, also ends here.
  return std::nullopt;
}

}  // namespace ombrel::app
