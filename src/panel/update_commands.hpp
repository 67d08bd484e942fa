// The offered update's commands (update/updates.hpp says what each replies); both push. They block on the
// network or the disk: run them as tasks, never on the main thread. An install ends at the quit.
#pragma once

#include <expected>
#include <string>

#include "app/app.hpp"

namespace ombrel::panel {

std::expected<void, std::string> install_update(const app::AppHandle& app);
void snooze_update(const app::AppHandle& app);

}  // namespace ombrel::panel
