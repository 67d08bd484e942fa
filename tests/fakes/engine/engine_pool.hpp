// A sidecar pool whose engines are the fake engine, in a private data directory, for tests of the engine
// sidecar and of everything that drives fills through it.
//
//   fakes::FakeEnginePool engines(2);                     // two slots, the real clock
//   engines.script(0, fakes::EngineScenario().on("hold", fakes::Steps().result(fakes::minimal_outcome())));
//   { auto locked = engines.pool()->lock(); ASSERT_TRUE(sidecar::spawn_slot(locked, 0)); }
//   auto loan = sidecar::acquire_slot(engines.pool(), 0);
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/clock.hpp"
#include "fakes/engine/fake_engine.hpp"
#include "sidecar/pool.hpp"
#include "support/scratch.hpp"

namespace ombrel::fakes {

struct CrashMarker {
  std::string kind;
  std::string message;
  std::vector<std::string> tail;
};

class FakeEnginePool {
 public:
  explicit FakeEnginePool(std::size_t slots, const core::Clock& clock = core::real_clock());

  const sidecar::SharedPool& pool() const { return pool_; }
  const sidecar::SharedEnvironment& environment() const { return environment_; }
  const std::filesystem::path& data_dir() const { return data_.path(); }
  std::filesystem::path profile(std::size_t slot) const;

  // Writes the scenario the slot's next engine plays.
  void script(std::size_t slot, const EngineScenario& scenario) const;
  // The crash markers written so far.
  std::vector<CrashMarker> crash_markers() const;

 private:
  testing::ScratchDir data_;
  mutable std::mutex mutex_;
  std::vector<CrashMarker> markers_;
  sidecar::SharedEnvironment environment_;
  sidecar::SharedPool pool_;
};

}  // namespace ombrel::fakes
