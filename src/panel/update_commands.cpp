/*
 * Hands the panel's update commands on to the update module, giving the install the token that
 * stops it at quit.
 */
#include "panel/update_commands.hpp"

#include "app/update_host.hpp"

namespace ombrel::panel {

std::expected<void, std::string> install_update(const app::AppHandle& app) {
  return update::install_update(app::update_context(app), app->quit_stop.get_token());
}

void snooze_update(const app::AppHandle& app) { update::snooze_update(app::update_context(app)); }

}  // namespace ombrel::panel
