// The tray icon and menu of the running worker: creating them, the click and menu handlers, and the
// refresher that keeps the icon, tooltip, add-résumé text, keep-awake guard and panel in step.
#pragma once

#include <stop_token>
#include <string_view>

#include "app/app.hpp"
#include "platform/result.hpp"
#include "platform/status_icon.hpp"
#include "platform/window.hpp"

namespace ombrel::app {

// Creates the tray icon with its menu and handlers (main thread). An error ends set-up.
platform::Status create_tray(const AppHandle& app);

// A release of the left button shows a hidden panel (inside the screen, focused) or hides a visible one.
void on_tray_click(const AppHandle& app, const platform::TrayClick& click);

// Shows the panel inside the screen with the keyboard focus, and wakes the refresher for its pushes.
// Every way of showing the panel goes through here. Main thread only.
void show_panel(const AppHandle& app, platform::Window& window);

// Hides the panel and records it as hidden. Every way of hiding the panel goes through here. Main thread
// only.
void hide_panel(const AppHandle& app, platform::Window& window);

// The menu task for the chosen item's id, run off the main thread.
void on_tray_menu(const AppHandle& app, std::string_view item_id);

// The refresher, until `stop`: a tick every 166 ms (plus the tick's own time) while the arc turns or the
// icon could not be drawn; otherwise a tick at each change of what the icon, tooltip, menu text and
// keep-awake guard show. While the panel is visible it also ticks at every write to the worker state and
// when the view moves on by itself (a countdown, a "… ago" text), and sends the page the view when it
// differs from the last one sent, at most once a second. A visible panel that nothing changes costs no
// tick.
void refresh_tray(const AppHandle& app, std::stop_token stop);

}  // namespace ombrel::app
