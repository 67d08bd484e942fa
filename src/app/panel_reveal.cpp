#include "app/panel_reveal.hpp"

#include <chrono>
#include <memory>

#include "app/main_thread.hpp"
#include "app/placement.hpp"
#include "app/tray_wiring.hpp"
#include "core/log/log.hpp"

namespace ombrel::app {
namespace {

// The show that waited: a panel shown meanwhile (by a tray click) is left as it is.
void show_waiting_panel(const AppHandle& app) {
  const auto window = main_window(app->shell());
  if (window && !window->is_visible().value_or(false)) show_panel(app, *window);
}

void first_view_deadline(const AppHandle& app, std::uint64_t wait, std::stop_token stop) {
  if (!app->clock().sleep_for(app->timings().first_view_wait, stop)) return;
  run_on_main(app->shell(), [weak = std::weak_ptr<App>(app), wait] {
    const auto self = weak.lock();
    if (!self || !self->first_view->deadline_passed(wait)) return;
    log::info(log::target::kLib, "the panel page drew nothing in {} ms; showing the panel anyway",
              std::chrono::duration_cast<std::chrono::milliseconds>(self->timings().first_view_wait).count());
    show_waiting_panel(self);
  });
}

}  // namespace

void show_panel_once_drawn(const AppHandle& app) {
  const auto window = main_window(app->shell());
  if (!window) return;
  const auto request = app->first_view->request_show();
  switch (request.show) {
    case FirstViewGate::Show::Now:
      show_panel(app, *window);
      return;
    case FirstViewGate::Show::WaitFromNow:
      app->first_view->keep_deadline(
          request.wait,
          spawn_task(app, "first-view", [wait = request.wait](const AppHandle& self, std::stop_token stop) {
            first_view_deadline(self, wait, std::move(stop));
          }));
      return;
    case FirstViewGate::Show::AlreadyWaiting:
      return;
  }
}

void panel_page_drew(const AppHandle& app) {
  if (app->first_view->page_drawn()) show_waiting_panel(app);
}

void call_off_panel_show(const AppHandle& app) { app->first_view->call_off(); }

}  // namespace ombrel::app
