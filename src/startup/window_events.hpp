// The panel window's events: a moved panel's position is saved 500 ms after the last move, a close only
// hides it, a change of the screen's scale or of the desktop's text scale sets its size again and asks the
// page to measure itself, and a page given up after its web process kept ending hides it.
#pragma once

#include <stop_token>
#include <string_view>

#include "app/app.hpp"
#include "platform/events.hpp"
#include "platform/window.hpp"

namespace ombrel::startup {

// Emitted to the page (payload null) when the panel's scale or its text scale changed; the page reports its
// height again.
inline constexpr std::string_view kPanelRemeasureEvent = "panel-remeasure";

// The window-event handler (main thread).
void on_window_event(const app::AppHandle& app, platform::Window& window, platform::WindowEvent& event);

// After the save delay, stores the position as the panel_position setting and writes config.json. A stop
// before it holds the worker-state lock ends it with nothing written.
void save_config_later(const app::AppHandle& app, platform::PhysicalPosition position, std::stop_token stop);

// After the scale-log delay, logs the panel's new scale and outer size.
void log_scale_change(const app::AppHandle& app, double scale_factor, std::stop_token stop);

}  // namespace ombrel::startup
