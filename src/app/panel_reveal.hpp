// Showing the panel only once its page has drawn a view. The page loads in the hidden window; a show asked
// for before the page has reported the height of its first view (a start, a second launch) waits for that
// report, however long a busy machine keeps the page from it. It gives up only when the page is lost: its
// web process ended or stopped answering. The panel is then shown as it is.
#pragma once

#include "app/app.hpp"

namespace ombrel::app {

// Shows the panel as show_panel does: at once when the page has drawn, else when it first reports or its
// page is lost, whichever comes first. Nothing without a panel window. Main thread only.
void show_panel_once_drawn(const AppHandle& app);

// The page reported the height of a view it drew: a show that waits for it happens now. Main thread only.
void panel_page_drew(const AppHandle& app);

// A show still waiting for the page is no longer wanted. Main thread only.
void call_off_panel_show(const AppHandle& app);

}  // namespace ombrel::app
