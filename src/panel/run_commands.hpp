// The commands that steer the worker from the panel: the view itself, pause, the chosen tab, the pace,
// keeping the computer awake, trying the backend again at once, and the developer-only panic.
#pragma once

#include <cstdint>

#include "app/app.hpp"
#include "panel/command_support.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::panel {

// The paces a person can choose, fills per hour.
inline constexpr std::uint32_t kPaces[] = {6, 12, 20};

// The nearest allowed pace; a tie goes to the lower one (9 gives 6, 16 gives 12).
std::uint32_t snap_pace(std::uint32_t per_hour);

// The panel view as JSON; changes nothing, pushes nothing.
Reply get_state(const app::AppHandle& app);
// Pushes, then tells the account when paired; a failed sync is only logged.
Reply set_paused(const app::AppHandle& app, bool paused);
// Only the needs-you tab refreshes its list and pushes.
Reply set_tab(const app::AppHandle& app, worker::PanelTab tab);
Reply set_pace(const app::AppHandle& app, std::uint32_t per_hour);
Reply set_keep_awake(const app::AppHandle& app, bool on);
Reply retry_now(const app::AppHandle& app);
// Always "E_DEV_ONLY".
Reply trigger_test_panic(const app::AppHandle& app);

}  // namespace ombrel::panel
