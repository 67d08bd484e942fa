// A timer raced against a wake-up signal, and the coin that settles a tie.
//
//   sleep_or_wake(clock, 2s, signal, fair_coin(), stop)   true: the signal ended the wait
#pragma once

#include <functional>
#include <stop_token>

#include "core/runtime/clock.hpp"
#include "core/runtime/wake_signal.hpp"

namespace ombrel::core {

// Chooses the timer (true) or the signal (false) when both are ready at once.
using TimerWins = std::function<bool()>;
// The process's fair coin.
TimerWins fair_coin();

// Waits for the duration or a wake-up of the signal, whichever comes first: true when the signal ended
// the wait (its stored wake-up consumed), false when the time ran out or a stop was requested. When both
// are ready, `timer_wins` decides, and a wake-up the timer beat stays stored.
bool sleep_or_wake(const Clock& clock, Duration duration, WakeSignal& signal, const TimerWins& timer_wins,
                   const std::stop_token& stop = {});

}  // namespace ombrel::core
