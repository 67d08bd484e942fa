#include "app/panel_reveal.hpp"

#include <memory>
#include <optional>
#include <string_view>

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

// Nothing while the page lives and answers: the show waits for its first view. Otherwise the log line
// that gives the show up.
std::optional<std::string_view> why_give_up(platform::PageHealth health) {
  switch (health) {
    case platform::PageHealth::Answering:
      return std::nullopt;
    case platform::PageHealth::Ended:
      return "the panel page's web process ended before the page drew; showing the panel anyway";
    case platform::PageHealth::NotAnswering:
      return "the panel page stopped answering before it drew; showing the panel anyway";
  }
  return std::nullopt;
}

// Looks at the page of wait `wait` now and then until the wait ends: whether it is over.
void watch_page(const AppHandle& app, std::uint64_t wait, std::stop_token stop) {
  while (app->clock().sleep_for(app->timings().page_check_every, stop)) {
    const auto over = on_main(
        app->shell(),
        [weak = std::weak_ptr<App>(app), wait] {
          const auto self = weak.lock();
          const auto window = self ? main_window(self->shell()) : nullptr;
          if (!window) return true;
          const auto give_up = why_give_up(window->page_health());
          if (!give_up) return false;
          if (!self->first_view->page_lost(wait)) return true;
          log::info(log::target::kLib, "{}", *give_up);
          show_waiting_panel(self);
          return true;
        },
        stop);
    if (!over || *over) return;
  }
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
      app->first_view->keep_watch(
          request.wait,
          spawn_task(app, "first-view", [wait = request.wait](const AppHandle& self, std::stop_token stop) {
            watch_page(self, wait, std::move(stop));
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
