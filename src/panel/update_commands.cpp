#include "panel/update_commands.hpp"

#include "lib/update_host.hpp"

namespace ombrel::panel {

std::expected<void, std::string> install_update(const lib::AppHandle& app) {
  return update::install_update(lib::update_context(app));
}

void snooze_update(const lib::AppHandle& app) { update::snooze_update(lib::update_context(app)); }

}  // namespace ombrel::panel
