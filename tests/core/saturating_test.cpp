/*
 * Checks that arithmetic on 64-bit integers, durations and clock time points stops at the end of
 * the range instead of wrapping. The first two tests cover plain integers, the next two carry the
 * same rule to counts turned into nanoseconds and to steady_clock points, and the last covers
 * comparisons made in a wider type. Ordinary values are mixed in, so that clamping too early fails
 * as well.
 */
#include "core/saturating.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace ombrel::core {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kUMax = std::numeric_limits<std::uint64_t>::max();

TEST(Saturating, SignedArithmeticClampsAtTheLimits) {
  struct Case {
    char op;
    std::int64_t a, b, expected;
  };
  // Not every row at a limit is clamped. kMax + kMin is exactly -1, and (kMax / 2 + 1) * -2 is
  // 2^62 * -2, which is exactly kMin. Negating kMin does clamp, because 2^63 is one more than
  // kMax.
  const Case cases[] = {
      {'+', 2, 3, 5},
      {'+', kMax, 1, kMax},
      {'+', kMin, -1, kMin},
      {'+', kMax, kMin, -1},
      {'-', 2, 3, -1},
      {'-', kMin, 1, kMin},
      {'-', kMax, -1, kMax},
      {'-', 0, kMin, kMax},
      {'*', -4, 5, -20},
      {'*', kMax, 2, kMax},
      {'*', kMin, 2, kMin},
      {'*', kMin, -1, kMax},
      {'*', kMax / 2 + 1, -2, kMin},
      {'*', 0, kMin, 0},
  };
  for (const auto& c : cases) {
    // Any op other than '+' or '-' is taken as multiplication.
    const std::int64_t got = c.op == '+'   ? saturating_add(c.a, c.b)
                             : c.op == '-' ? saturating_sub(c.a, c.b)
                                           : saturating_mul(c.a, c.b);
    EXPECT_EQ(got, c.expected) << c.a << ' ' << c.op << ' ' << c.b;
  }
}

TEST(Saturating, UnsignedArithmeticClampsAtZeroAndMax) {
  EXPECT_EQ(saturating_add<std::uint64_t>(kUMax, 1), kUMax);
  EXPECT_EQ(saturating_sub<std::uint64_t>(3, 5), 0u);
  EXPECT_EQ(saturating_mul<std::uint64_t>(kUMax / 2, 3), kUMax);
  EXPECT_EQ(saturating_mul<std::uint64_t>(7, 6), 42u);
}

TEST(Saturating, CountsFromOutsideBecomeDurationsWithoutOverflow) {
  EXPECT_EQ(seconds_duration(60), 60s);
  EXPECT_EQ(seconds_duration(-2), -2s);
  // A second is 10^9 nanoseconds, so this count overflows in the conversion, before any later
  // arithmetic.
  EXPECT_EQ(seconds_duration(kMax), std::chrono::nanoseconds::max());
  EXPECT_EQ(seconds_duration(kMin), std::chrono::nanoseconds::min());
  EXPECT_EQ(seconds_duration(kUMax), std::chrono::nanoseconds::max());
  EXPECT_EQ(milliseconds_duration(1500u), 1500ms);
  EXPECT_EQ(milliseconds_duration(kMax), std::chrono::nanoseconds::max());
  EXPECT_EQ(saturating_nanoseconds(std::chrono::hours(kMax)), std::chrono::nanoseconds::max());
  EXPECT_EQ(saturating_nanoseconds(std::chrono::minutes(-3)), -180s);
}

TEST(Saturating, TimePointsClampInsteadOfWrapping) {
  using Point = std::chrono::steady_clock::time_point;
  const Point near_end = Point::max() - 1s;
  EXPECT_EQ(saturating_add(near_end, 2s), Point::max());
  EXPECT_EQ(saturating_add(Point{} + 5s, -2s), Point{} + 3s);
  EXPECT_EQ(saturating_sub(Point::min() + 1s, 2s), Point::min());
  EXPECT_EQ(saturating_difference(Point::max(), Point::min()), std::chrono::nanoseconds::max());
  EXPECT_EQ(saturating_difference(Point{} + 1s, Point{} + 3s), -2s);
}

TEST(Saturating, WideComparisonsHoldWhereSixtyFourBitsWouldWrap) {
  // "s > iat + 600" with an iat from outside near the top of the range.
  const std::int64_t iat = kMax - 100;
  const std::int64_t s = kMax;
  // In 64 bits kMax - 100 + 600 would pass the top by 500 and could wrap to a negative number,
  // which would make the comparison true.
  EXPECT_FALSE(widen(s) > widen(iat) + 600);
  EXPECT_TRUE(widen(kMin) - 1 < widen(kMin));
  EXPECT_EQ(clamp_to<std::int32_t>(widen(kMax)), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(clamp_to<std::uint16_t>(widen(-5)), 0);
}

}  // namespace
}  // namespace ombrel::core
