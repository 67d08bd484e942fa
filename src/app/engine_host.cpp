/*
 * Answers the start-up's calls from App's own state, taking the worker-state lock for one
 * statement at a time where it is needed. Setting a card or an error code does not push anything,
 * so the caller follows it with push_state, as relay_browser_progress does for each percentage.
 */
#include "app/engine_host.hpp"

#include <algorithm>

#include "app/engine_startup.hpp"

namespace ombrel::app {

std::optional<std::filesystem::path> AppEngineHost::resource_dir() {
  return app_->collaborators().resource_dir();
}

sidecar::SharedPool AppEngineHost::pool() { return app_->sidecar_pool; }

// A configured 40 gives 15; run_engine_startup adds one slot to the result, so the pool then gets
// 16.
std::uint64_t AppEngineHost::max_holds() {
  return std::min(app_->worker_state->lock()->config.max_holds, kMaxHoldsLimit);
}

void AppEngineHost::set_setup_card(std::optional<sidecar::SetupCard> card) {
  app_->worker_state->lock()->panel.setup_card = std::move(card);
}

void AppEngineHost::set_last_error(std::string code) {
  app_->worker_state->lock()->run.last_error_code = std::move(code);
}

std::atomic<bool>& AppEngineHost::install_running() { return app_->install_running; }

void AppEngineHost::push_state() { app_->collaborators().push_state(app_); }

void AppEngineHost::relay_browser_progress(core::Receiver<std::uint32_t> progress) {
  while (auto percent = progress.receive()) {
    // Clamped, so a report of 130 makes the card for 100.
    set_setup_card(sidecar::download_card(std::min<std::uint32_t>(*percent, 100)));
    push_state();
  }
}

void start_engine(const AppHandle& app, std::stop_token /*stop*/) {
  AppEngineHost host(app);
  run_engine_startup(host);
}

}  // namespace ombrel::app
