#include "panel/window_commands.hpp"

#include <algorithm>

#include "app/external_url.hpp"
#include "app/panel_reveal.hpp"
#include "app/placement.hpp"
#include "app/tray_wiring.hpp"
#include "core/log/log.hpp"
#include "portal/index.hpp"

namespace ombrel::panel {

Reply hide_panel(const app::AppHandle& app) {
  if (const auto window = app::main_window(app->shell())) app::hide_panel(app, *window);
  return null_reply();
}

Reply open_external(const app::AppHandle& app, std::string_view url) {
  std::vector<std::string> job_sites;
  if (!app::is_allowed_external_url(url)) {
    // A small local file: the job sites this computer keeps passwords for.
    for (auto& row : portal::load_index(app->data_dir)) job_sites.push_back(std::move(row.host));
  }
  if (auto opened = app::open_external_url(url, app->opener(), job_sites); !opened)
    return error_reply(opened.error());
  return null_reply();
}

Reply set_panel_height(const app::AppHandle& app, std::uint32_t height) {
  const std::uint32_t clamped = std::clamp(height, kMinPanelHeight, kMaxPanelHeight);
  app->panel_height.store(clamped, std::memory_order_relaxed);
  const auto window = app::main_window(app->shell());
  if (window && window->is_visible().value_or(false)) {
    app::size_panel(*window, clamped);
    app::keep_panel_on_screen(*window);
  } else if (window) {
    // A hidden panel's page lays out for the window it is shown in.
    app::fit_panel_view(*window);
  }
  // The page reports only the height of a view it drew: a show that waited for one happens now.
  app::panel_page_drew(app);
  return null_reply();
}

Reply report_panel_metrics(const app::AppHandle&, double inner_width, double inner_height,
                           double device_pixel_ratio) {
  log::info(log::target::kLib, "panel_metrics: innerWidth={} innerHeight={} devicePixelRatio={}", inner_width,
            inner_height, device_pixel_ratio);
  return null_reply();
}

}  // namespace ombrel::panel
