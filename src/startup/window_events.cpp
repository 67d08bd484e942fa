#include "startup/window_events.hpp"

#include "app/main_thread.hpp"
#include "app/placement.hpp"
#include "app/tray_wiring.hpp"
#include "config/config.hpp"
#include "core/log/log.hpp"

namespace ombrel::startup {
namespace {

void panel_moved(const app::AppHandle& app, platform::PhysicalPosition position) {
  app->pending_save->with([&](std::optional<app::TaskHandle>& pending) {
    if (pending) pending->cancel();
    pending =
        app::spawn_task(app, "position-save", [position](const app::AppHandle& self, std::stop_token stop) {
          save_config_later(self, position, std::move(stop));
        });
  });
}

void panel_rescaled(const app::AppHandle& app, double scale_factor) {
  const std::uint32_t height = app->panel_height.load(std::memory_order_relaxed);
  if (const auto window = app::main_window(app->shell())) {
    app::size_panel(*window, height);
    app::keep_panel_on_screen(*window);
  }
  app->shell().emit(std::string(kPanelRemeasureEvent), "null");
  app::spawn_task(app, "scale-log", [scale_factor](const app::AppHandle& self, std::stop_token stop) {
    log_scale_change(self, scale_factor, std::move(stop));
  });
}

// The page is zoomed anew: the panel takes its height at the new zoom, and the page measures again.
void panel_text_rescaled(const app::AppHandle& app, platform::Window& window) {
  if (window.is_visible().value_or(false)) {
    app::size_panel(window, app->panel_height.load(std::memory_order_relaxed));
    app::keep_panel_on_screen(window);
  } else {
    app::fit_panel_view(window);
  }
  app->shell().emit(std::string(kPanelRemeasureEvent), "null");
}

// The panel is hidden through hide_panel, so that the worker knows.
void hide(const app::AppHandle& app, platform::Window& window) {
  if (window.label() == app::kMainWindowLabel) {
    app::hide_panel(app, window);
  } else {
    (void)window.hide();
  }
}

}  // namespace

void on_window_event(const app::AppHandle& app, platform::Window& window, platform::WindowEvent& event) {
  const bool is_main = window.label() == app::kMainWindowLabel;
  if (auto* moved = std::get_if<platform::Moved>(&event)) {
    if (is_main) panel_moved(app, moved->position);
  } else if (auto* close = std::get_if<platform::CloseRequested>(&event)) {
    // The panel is never closed; the tray menu's quit is the way out.
    close->refuse();
    hide(app, window);
  } else if (auto* rescaled = std::get_if<platform::ScaleFactorChanged>(&event)) {
    if (is_main) panel_rescaled(app, rescaled->scale_factor);
  } else if (std::holds_alternative<platform::TextScaleChanged>(event)) {
    if (is_main) panel_text_rescaled(app, window);
  } else if (std::holds_alternative<platform::PageGivenUp>(event)) {
    // Nothing of use is left to see; the next show (a tray click, a second start) loads the page anew.
    hide(app, window);
  }
}

void save_config_later(const app::AppHandle& app, platform::PhysicalPosition position, std::stop_token stop) {
  const core::Clock& clock = app->clock();
  if (!clock.sleep_for(app->timings().position_save_delay, stop)) return;
  auto state = app->worker_state->try_lock_until(clock, core::kNoDeadline, stop);
  if (!state) return;
  (*state)->config.panel_position = config::PanelPosition{position.x, position.y};
  config::save((*state)->config, (*state)->data_dir);
}

void log_scale_change(const app::AppHandle& app, double scale_factor, std::stop_token stop) {
  if (!app->clock().sleep_for(app->timings().scale_log_delay, stop)) return;
  // The window is asked on the main thread; a missing window or a failed query reads as 0 x 0.
  const auto size = app::on_main(
      app->shell(),
      [shell = &app->shell()] {
        const auto window = app::main_window(*shell);
        if (!window) return platform::PhysicalSize{};
        return window->outer_size().value_or(platform::PhysicalSize{});
      },
      stop);
  if (!size) return;
  log::info(log::target::kLib, "scale_changed: factor={} outer={}x{}", scale_factor, size->width,
            size->height);
}

}  // namespace ombrel::startup
