// What the updater needs of the application, served from App; and the update check that set-up starts
// through the collaborators' task table.
#pragma once

#include <stop_token>

#include "app/app.hpp"
#include "update/updates.hpp"

namespace ombrel::app {

// The check and the commands' view of App: the worker state, the pending-update slot, the updater, the
// state push and the restart (the orderly shutdown with Restart, as a task of its own).
update::UpdateContext update_context(const AppHandle& app);
void update_check(const AppHandle& app, std::stop_token stop);

}  // namespace ombrel::app
