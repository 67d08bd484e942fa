/*
 * Changes the worker's shared state on behalf of the panel and pushes the result. Commands that
 * write state do so under its lock in a short scope and push only after that scope has ended;
 * settings that must outlast the run are saved while the lock is still held, so the file matches
 * what was set.
 */
#include "panel/run_commands.hpp"

#include "config/config.hpp"
#include "core/log/log.hpp"
#include "panel/view_builder.hpp"

namespace ombrel::panel {

std::uint32_t snap_pace(std::uint32_t per_hour) {
  const auto distance = [per_hour](std::uint32_t pace) {
    // The values are unsigned, so the smaller is taken from the larger; 5 - 12 would wrap round.
    return per_hour > pace ? per_hour - pace : pace - per_hour;
  };
  // Strict comparisons send ties downwards: 17 is 3 from 20 and 5 from 12, so it gives 20.
  if (distance(20) < distance(12) && distance(20) < distance(6)) return 20;
  if (distance(12) < distance(6)) return 12;
  return 6;
}

Reply get_state(const app::AppHandle& app) {
  PanelView view;
  {
    const auto state = app->worker_state->read();
    view = build_view(*state);
  }
  return write_view(view);
}

Reply set_paused(const app::AppHandle& app, bool paused) {
  api::ApiClient client;
  {
    auto state = app->worker_state->lock();
    state->run.paused = paused;
    // Copied out so that the sync call below runs without the state lock.
    client = state->api;
  }
  push_state(app);
  if (client.device_token()) {
    auto synced = app->collaborators().queue_state(client, paused ? "pause" : "resume");
    if (!synced) log::warn(log::target::kLib, "could not sync pause: {}", synced.error().code_text());
  }
  return null_reply();
}

Reply set_tab(const app::AppHandle& app, worker::PanelTab tab) {
  // The lock is a temporary, released at the end of this statement, before the refresh.
  app->worker_state->lock()->panel.active_tab = tab;
  if (tab == worker::PanelTab::NeedsYou) {
    refresh_needs_you(app);
    push_state(app);
  }
  return null_reply();
}

Reply set_pace(const app::AppHandle& app, std::uint32_t per_hour) {
  {
    auto state = app->worker_state->lock();
    state->config.pace_per_hour = snap_pace(per_hour);
    state->config.pace_chosen_here = true;
    config::save(state->config, state->data_dir);
  }
  push_state(app);
  return null_reply();
}

Reply set_keep_awake(const app::AppHandle& app, bool on) {
  {
    auto state = app->worker_state->lock();
    state->config.keep_awake = on;
    config::save(state->config, state->data_dir);
  }
  app->keep_awake_guard->with([on](awake::KeepAwake& guard) {
    guard.wanted = on;
    awake::apply(guard);
  });
  push_state(app);
  return null_reply();
}

Reply retry_now(const app::AppHandle& app) {
  {
    auto state = app->worker_state->lock();
    // Only raises a flag; no pull is made here.
    state->intake.pull_now = true;
    state->run.last_error_code.reset();
  }
  push_state(app);
  return null_reply();
}

Reply trigger_test_panic(const app::AppHandle&) { return error_reply("E_DEV_ONLY"); }

}  // namespace ombrel::panel
