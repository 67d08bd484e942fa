#include "panel/window_commands.hpp"

#include <algorithm>

#include "core/log/log.hpp"
#include "lib/external_url.hpp"
#include "lib/panel_reveal.hpp"
#include "lib/placement.hpp"
#include "portal/index.hpp"

namespace ombrel::panel {

Reply hide_panel(const lib::AppHandle& app) {
  if (const auto window = lib::main_window(app->shell())) (void)window->hide();
  return null_reply();
}

Reply open_external(const lib::AppHandle& app, std::string_view url) {
  std::vector<std::string> job_sites;
  if (!lib::is_allowed_external_url(url)) {
    // A small local file: the job sites this computer keeps passwords for.
    for (auto& row : portal::load_index(app->data_dir)) job_sites.push_back(std::move(row.host));
  }
  if (auto opened = lib::open_external_url(url, app->opener(), job_sites); !opened)
    return error_reply(opened.error());
  return null_reply();
}

Reply set_panel_height(const lib::AppHandle& app, std::uint32_t height) {
  const std::uint32_t clamped = std::clamp(height, kMinPanelHeight, kMaxPanelHeight);
  app->panel_height.store(clamped, std::memory_order_relaxed);
  const auto window = lib::main_window(app->shell());
  if (window && window->is_visible().value_or(false)) {
    (void)window->set_inner_size({lib::kPanelWidth, static_cast<double>(clamped)});
    lib::keep_panel_on_screen(*window);
  }
  // The page reports only the height of a view it drew: a show that waited for one happens now.
  lib::panel_page_drew(app);
  return null_reply();
}

Reply report_panel_metrics(const lib::AppHandle&, double inner_width, double inner_height,
                           double device_pixel_ratio) {
  log::info(log::target::kLib, "panel_metrics: innerWidth={} innerHeight={} devicePixelRatio={}", inner_width,
            inner_height, device_pixel_ratio);
  return null_reply();
}

}  // namespace ombrel::panel
