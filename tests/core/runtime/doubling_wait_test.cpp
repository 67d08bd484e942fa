/*
 * Checks the wait after repeated failures against a table, including the limits on doubling and
 * length.
 */
#include "core/runtime/doubling_wait.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ombrel::core {
namespace {

using namespace std::chrono_literals;

TEST(DoublingWait, DoublesFromTheFirstWaitUpToTheLongest) {
  struct Case {
    std::uint32_t failures;
    Duration longest;
    Duration wait;
  };
  constexpr auto kNoCap = Duration::max();
  const Case cases[] = {
      {0, kNoCap, 60s},  // none yet waits as one does
      {1, kNoCap, 60s},
      {2, kNoCap, 120s},
      {3, kNoCap, 240s},
      {17, kNoCap, 60s * 65536},
      {18, kNoCap, 60s * 65536},  // no further doubling past the sixteenth
      {std::numeric_limits<std::uint32_t>::max(), kNoCap, 60s * 65536},
      {5, 30min, 960s},
      {6, 30min, 30min},
      {400, 30min, 30min},
      {std::numeric_limits<std::uint32_t>::max(), 30min, 30min},
  };
  // With a first wait of 60 s, 5 failures double it four times to 960 s. A sixth would give 1920
  // s, which the 30 min limit cuts to 1800 s.
  for (const auto& [failures, longest, wait] : cases) {
    EXPECT_EQ(doubling_wait(60s, failures, longest), wait) << failures;
  }
}

}  // namespace
}  // namespace ombrel::core
