#include "panel/setup_commands.hpp"

#include "app/engine_host.hpp"
#include "browser/install.hpp"
#include "sidecar/setup_card.hpp"

namespace ombrel::panel {

Reply retry_setup(const app::AppHandle& app) {
  {
    auto state = app->worker_state->lock();
    // A busy card means a download runs or is about to: a second press starts nothing.
    if (!state->panel.setup_card || state->panel.setup_card->busy) return null_reply();
    state->panel.setup_card = sidecar::first_run_card();
  }
  push_state(app);
  spawn_task(app, [app] {
    app::AppEngineHost host(app);
    browser::install_chromium(host);
  });
  return null_reply();
}

}  // namespace ombrel::panel
