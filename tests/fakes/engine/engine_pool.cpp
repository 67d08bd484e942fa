/*
 * Builds a sidecar pool that runs the fake engine script under the system Python, with its data in
 * a scratch directory. Crash markers written through the environment are collected in memory for
 * the test to read.
 */
#include "fakes/engine/engine_pool.hpp"

#include "sidecar/spawn.hpp"

namespace ombrel::fakes {

FakeEnginePool::FakeEnginePool(std::size_t slots, const core::Clock& clock) {
  auto environment = std::make_shared<sidecar::SidecarEnvironment>();
  environment->data_dir = data_.path();
  environment->clock = &clock;
  // Captures this, and the clock above is borrowed by pointer: both must outlive any use of the
  // environment.
  environment->write_crash_marker = [this](const std::string& kind, const std::string& message,
                                           const std::vector<std::string>& tail) {
    std::scoped_lock lock(mutex_);
    markers_.push_back({kind, message, tail});
  };
  environment_ = environment;
  pool_ = sidecar::SidecarPool::create(
      {system_python().string(), fake_engine_script().string(), (data_.path() / "engine").string()}, slots,
      environment_);
}

std::filesystem::path FakeEnginePool::profile(std::size_t slot) const {
  return sidecar::profile_dir(data_.path(), slot);
}

void FakeEnginePool::script(std::size_t slot, const EngineScenario& scenario) const {
  scenario.write_to(profile(slot));
}

std::vector<CrashMarker> FakeEnginePool::crash_markers() const {
  std::scoped_lock lock(mutex_);
  return markers_;
}

}  // namespace ombrel::fakes
