/*
 * Keeps the times of recent reloads in a sliding window; a refused take() is not counted.
 */
#include "platform/reload_budget.hpp"

namespace ombrel::platform {

ReloadBudget::ReloadBudget(const core::Clock& clock, std::size_t reloads, core::Duration within)
    : clock_(&clock), reloads_(reloads), within_(within) {}

bool ReloadBudget::take() {
  const core::MonoTime now = clock_->now();
  while (!taken_.empty() && now - taken_.front() >= within_) taken_.pop_front();
  // With 3 reloads per 60 s, taken at 0, 10 and 20 s, a fourth is refused at 59 s and allowed at
  // 60 s.
  if (taken_.size() >= reloads_) return false;
  taken_.push_back(now);
  return true;
}

void ReloadBudget::refill() { taken_.clear(); }

}  // namespace ombrel::platform
