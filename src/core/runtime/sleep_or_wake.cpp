#include "core/runtime/sleep_or_wake.hpp"

#include <memory>
#include <mutex>
#include <random>

namespace ombrel::core {

TimerWins fair_coin() {
  struct Source {
    std::mutex mutex;
    std::mt19937 engine{std::random_device{}()};
  };
  auto source = std::make_shared<Source>();
  return [source] {
    const std::scoped_lock lock(source->mutex);
    return std::bernoulli_distribution(0.5)(source->engine);
  };
}

bool sleep_or_wake(const Clock& clock, Duration duration, WakeSignal& signal, const TimerWins& timer_wins,
                   const std::stop_token& stop) {
  const auto deadline = clock.deadline_after(duration);
  if (!signal.wait_until(clock, deadline, stop)) return false;
  if (clock.now() < deadline || !timer_wins()) return true;
  // Both were ready and the timer won: the wake-up stays stored for the next wait.
  signal.notify();
  return false;
}

}  // namespace ombrel::core
