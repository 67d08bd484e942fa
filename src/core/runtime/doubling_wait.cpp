/*
 * Caps the exponent before shifting: 0 or 1 failures give `first`, 4 give 8 times it, 17 or more
 * 65536 times, each limited by `longest`.
 */
#include "core/runtime/doubling_wait.hpp"

#include <algorithm>

namespace ombrel::core {

Duration doubling_wait(Duration first, std::uint32_t failures, Duration longest) {
  const std::uint32_t doublings = std::min(failures > 0 ? failures - 1 : 0, kMostDoublings);
  return std::min(first * (std::int64_t{1} << doublings), longest);
}

}  // namespace ombrel::core
