// How often a window's page is loaded anew after its web process ended (a crash, the out-of-memory killer).
// A page that takes its process down again and again would otherwise be reloaded for ever, each time
// starting a new web process: a few reloads are allowed within a stretch of time, and past that the page is
// given up until someone asks for the window again.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

#include "core/runtime/clock.hpp"

namespace ombrel::platform {

class ReloadBudget {
 public:
  static constexpr std::size_t kReloads = 3;
  static constexpr std::chrono::seconds kWithin{60};

  explicit ReloadBudget(const core::Clock& clock, std::size_t reloads = kReloads,
                        core::Duration within = kWithin);

  // The page's web process ended: whether the page is loaded anew now (the reload is counted) or given up
  // (`reloads` reloads already happened within the last `within`).
  bool take();
  // Starts afresh: a window shown again after its page was given up gets the whole budget.
  void refill();

  std::size_t reloads() const { return reloads_; }
  core::Duration within() const { return within_; }

 private:
  const core::Clock* clock_;
  std::size_t reloads_;
  core::Duration within_;
  // When the reloads of the last `within` happened, oldest first.
  std::deque<core::MonoTime> taken_;
};

}  // namespace ombrel::platform
