// An engine host of plain fields, for tests of the engine start-up and the browser install.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sidecar/host.hpp"
#include "support/scratch.hpp"

namespace ombrel::fakes {

class FakeEngineHost final : public sidecar::EngineHost {
 public:
  // A host whose data directory is a fresh folder and whose resources are laid out by lay_out_resources.
  explicit FakeEngineHost(std::uint64_t max_holds = 1, const core::Clock& clock = core::real_clock());

  std::optional<std::filesystem::path> resource_dir() override { return resources_; }
  sidecar::SharedPool pool() override { return pool_; }
  std::uint64_t max_holds() override { return max_holds_; }
  void set_setup_card(std::optional<sidecar::SetupCard> card) override;
  void set_last_error(std::string code) override;
  std::atomic<bool>& install_running() override { return install_running_; }
  void push_state() override { ++pushes_; }
  void relay_browser_progress(core::Receiver<std::uint32_t> progress) override;

  void set_resources(std::optional<std::filesystem::path> resources) { resources_ = std::move(resources); }
  const std::filesystem::path& resources_root() const { return resources_root_; }
  const std::filesystem::path& data_dir() const { return data_.path(); }
  const sidecar::FreeFlag& free_flag() const { return pool_->free_flag(); }

  // Every card written, in order (relay cards included); nothing stands for a removed card.
  std::vector<std::optional<sidecar::SetupCard>> cards() const;
  std::optional<sidecar::SetupCard> card() const;
  std::optional<std::string> last_error() const;
  std::vector<std::uint32_t> relayed() const;
  int pushes() const { return pushes_; }

 private:
  testing::ScratchDir data_;
  testing::ScratchDir resources_dir_;
  std::filesystem::path resources_root_;
  std::optional<std::filesystem::path> resources_;
  std::uint64_t max_holds_;
  sidecar::SharedPool pool_;
  std::atomic<bool> install_running_{false};
  std::atomic<int> pushes_{0};
  mutable std::mutex mutex_;
  std::vector<std::optional<sidecar::SetupCard>> cards_;
  std::optional<sidecar::SetupCard> card_;
  std::optional<std::string> last_error_;
  std::vector<std::uint32_t> relayed_;
};

}  // namespace ombrel::fakes
