/*
 * Stands in for the host that the engine start-up and the browser install report to, and records
 * what they write. The constructor lays out the resources before it builds the pool; after that
 * the setters and the progress relay write under one mutex, and the getters for cards, errors and
 * progress return copies taken under it.
 */
#include "fakes/engine/fake_host.hpp"

#include "fakes/engine/fake_engine.hpp"

namespace ombrel::fakes {

FakeEngineHost::FakeEngineHost(std::uint64_t max_holds, const core::Clock& clock)
    : resources_root_(resources_dir_.path() / "Resources"),
      resources_(resources_root_),
      max_holds_(max_holds) {
  lay_out_resources(resources_root_);
  auto environment = std::make_shared<sidecar::SidecarEnvironment>();
  environment->data_dir = data_.path();
  // The environment keeps the clock's address, not a copy, so the clock must outlive the pool.
  environment->clock = &clock;
  // The pool the application builds at start: empty paths, max_holds + 1 empty slots.
  pool_ = sidecar::SidecarPool::create({}, max_holds + 1, std::move(environment));
}

void FakeEngineHost::set_setup_card(std::optional<sidecar::SetupCard> card) {
  std::scoped_lock lock(mutex_);
  // The history takes a copy first, because the next line moves the card away.
  cards_.push_back(card);
  card_ = std::move(card);
}

void FakeEngineHost::set_last_error(std::string code) {
  std::scoped_lock lock(mutex_);
  last_error_ = std::move(code);
}

void FakeEngineHost::relay_browser_progress(core::Receiver<std::uint32_t> progress) {
  while (auto value = progress.receive()) {
    // set_setup_card locks mutex_ itself, so the lock below must come after it: std::mutex is not
    // recursive.
    set_setup_card(sidecar::download_card(*value));
    std::scoped_lock lock(mutex_);
    relayed_.push_back(*value);
  }
}

std::vector<std::optional<sidecar::SetupCard>> FakeEngineHost::cards() const {
  std::scoped_lock lock(mutex_);
  return cards_;
}

std::optional<sidecar::SetupCard> FakeEngineHost::card() const {
  std::scoped_lock lock(mutex_);
  return card_;
}

std::optional<std::string> FakeEngineHost::last_error() const {
  std::scoped_lock lock(mutex_);
  return last_error_;
}

std::vector<std::uint32_t> FakeEngineHost::relayed() const {
  std::scoped_lock lock(mutex_);
  return relayed_;
}

}  // namespace ombrel::fakes
