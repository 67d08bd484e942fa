// The wait before trying again after failures in a row: `first` after the first failure, twice that
// after the second, and so on, up to `longest`.
//
//   doubling_wait(60s, failures)          60 s, 120 s, 240 s, ...
//   doubling_wait(1s, attempt + 1, 60s)   1 s, 2 s, 4 s, ... never more than a minute
//
// Zero failures wait as one does. The wait stops doubling after 16 doublings, so a long run of failures
// cannot overflow it.
#pragma once

#include <cstdint>

#include "core/runtime/clock.hpp"

namespace ombrel::core {

inline constexpr std::uint32_t kMostDoublings = 16;

Duration doubling_wait(Duration first, std::uint32_t failures, Duration longest = Duration::max());

}  // namespace ombrel::core
