// The browser set-up card's command: start the download again after it failed.
#pragma once

#include "app/app.hpp"
#include "panel/command_support.hpp"

namespace ombrel::panel {

// Only a failed card is acted on: it becomes the starting card, the state is pushed and the download
// starts as a task of its own. Any other card (or none) is left as it is, without a push.
Reply retry_setup(const app::AppHandle& app);

}  // namespace ombrel::panel
