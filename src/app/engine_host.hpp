// What the engine start-up and the browser install need of the application, served from App.
#pragma once

#include <cstdint>

#include "app/app.hpp"
#include "sidecar/host.hpp"

namespace ombrel::app {

// More open holds than this are not given engine slots: each slot is a browser of its own.
inline constexpr std::uint64_t kMaxHoldsLimit = 15;

class AppEngineHost final : public sidecar::EngineHost {
 public:
  explicit AppEngineHost(AppHandle app) : app_(std::move(app)) {}

  std::optional<std::filesystem::path> resource_dir() override;
  sidecar::SharedPool pool() override;
  std::uint64_t max_holds() override;
  void set_setup_card(std::optional<sidecar::SetupCard> card) override;
  void set_last_error(std::string code) override;
  std::atomic<bool>& install_running() override;
  void push_state() override;
  void relay_browser_progress(core::Receiver<std::uint32_t> progress) override;

 private:
  AppHandle app_;
};

// The engine start-up task: locates the engine, installs the browser on first run, rebuilds the pool with
// the real paths, starts the first engine and pings it.
void start_engine(const AppHandle& app, std::stop_token stop);

}  // namespace ombrel::app
