// What the engine start-up and the browser install need of the application: its resource folder, the
// worker state's few fields they touch, the state push and the panel's progress relay. The application
// implements it over `App`; tests implement it with plain fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/runtime/channel.hpp"
#include "sidecar/environment.hpp"
#include "sidecar/pool.hpp"
#include "sidecar/setup_card.hpp"

namespace ombrel::sidecar {

class EngineHost {
 public:
  virtual ~EngineHost() = default;

  // The application's resource folder, asked afresh each time; nothing when it cannot be named.
  virtual std::optional<std::filesystem::path> resource_dir() = 0;
  // The application's pool (its environment names the data directory and the clock).
  virtual SharedPool pool() = 0;

  // Each of these takes the worker-state lock for its own short section only.
  // `max_holds` (the pool has one slot more); the pool already shares the worker state's free-slot flag.
  virtual std::uint64_t max_holds() = 0;
  // Replaces the set-up card (nothing removes it).
  virtual void set_setup_card(std::optional<SetupCard> card) = 0;
  // Replaces the last error code.
  virtual void set_last_error(std::string code) = 0;

  // Set while a browser install runs (at most one at a time).
  virtual std::atomic<bool>& install_running() = 0;

  // Builds the panel view and emits it.
  virtual void push_state() = 0;
  // Shows each download percentage in the set-up card until the channel closes and is drained.
  virtual void relay_browser_progress(core::Receiver<std::uint32_t> progress) = 0;
};

}  // namespace ombrel::sidecar
