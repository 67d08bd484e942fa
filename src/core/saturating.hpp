// Arithmetic on times and counts that come from outside (the server, the engine, files, the environment):
// it saturates at the limits of its type instead of overflowing, and comparisons that could overflow are
// made in 128 bits.
//
//   saturating_add / saturating_sub / saturating_mul   signed and unsigned 64-bit, and time points
//   seconds_duration / milliseconds_duration          a count of any integer type as a Duration, clamped
//   saturating_difference                               the Duration between two time points, clamped
//   Int128, widen                                       for sums and comparisons that must not overflow
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>

namespace ombrel::core {

__extension__ typedef __int128 Int128;

// The value in 128 bits, where sums and products of 64-bit values cannot overflow.
template <std::integral T>
constexpr Int128 widen(T value) {
  return static_cast<Int128>(value);
}

// The wide value clamped into the range of T.
template <std::integral T>
constexpr T clamp_to(Int128 value) {
  if (value < static_cast<Int128>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (value > static_cast<Int128>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

template <std::integral T>
constexpr T saturating_add(T a, T b) {
  T result{};
  if (!__builtin_add_overflow(a, b, &result)) return result;
  if constexpr (std::is_signed_v<T>) {
    return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  } else {
    return std::numeric_limits<T>::max();
  }
}

template <std::integral T>
constexpr T saturating_sub(T a, T b) {
  T result{};
  if (!__builtin_sub_overflow(a, b, &result)) return result;
  if constexpr (std::is_signed_v<T>) {
    return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  } else {
    return 0;
  }
}

template <std::integral T>
constexpr T saturating_mul(T a, T b) {
  T result{};
  if (!__builtin_mul_overflow(a, b, &result)) return result;
  if constexpr (std::is_signed_v<T>) {
    return (a < 0) != (b < 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return std::numeric_limits<T>::max();
  }
}

// A count of seconds or milliseconds of any integer type as a nanosecond Duration, clamped to its range.
template <std::integral T>
constexpr std::chrono::nanoseconds seconds_duration(T seconds) {
  return std::chrono::nanoseconds(clamp_to<std::int64_t>(widen(seconds) * 1'000'000'000));
}

template <std::integral T>
constexpr std::chrono::nanoseconds milliseconds_duration(T milliseconds) {
  return std::chrono::nanoseconds(clamp_to<std::int64_t>(widen(milliseconds) * 1'000'000));
}

// Any std::chrono duration as nanoseconds, clamped instead of overflowing.
template <typename Rep, typename Period>
requires std::integral<Rep>
constexpr std::chrono::nanoseconds saturating_nanoseconds(std::chrono::duration<Rep, Period> value) {
  using Ratio = std::ratio_divide<Period, std::nano>;
  static_assert(Ratio::den == 1, "finer than a nanosecond");
  return std::chrono::nanoseconds(clamp_to<std::int64_t>(widen(value.count()) * Ratio::num));
}

// A time point moved by a duration, clamped to the range of the time point.
template <typename Clock>
constexpr std::chrono::time_point<Clock, std::chrono::nanoseconds> saturating_add(
    std::chrono::time_point<Clock, std::chrono::nanoseconds> point, std::chrono::nanoseconds delta) {
  using Point = std::chrono::time_point<Clock, std::chrono::nanoseconds>;
  return Point(std::chrono::nanoseconds(saturating_add(point.time_since_epoch().count(), delta.count())));
}

template <typename Clock>
constexpr std::chrono::time_point<Clock, std::chrono::nanoseconds> saturating_sub(
    std::chrono::time_point<Clock, std::chrono::nanoseconds> point, std::chrono::nanoseconds delta) {
  using Point = std::chrono::time_point<Clock, std::chrono::nanoseconds>;
  return Point(std::chrono::nanoseconds(saturating_sub(point.time_since_epoch().count(), delta.count())));
}

// later - earlier, clamped to the range of a nanosecond Duration.
template <typename Clock>
constexpr std::chrono::nanoseconds saturating_difference(
    std::chrono::time_point<Clock, std::chrono::nanoseconds> later,
    std::chrono::time_point<Clock, std::chrono::nanoseconds> earlier) {
  return std::chrono::nanoseconds(
      saturating_sub(later.time_since_epoch().count(), earlier.time_since_epoch().count()));
}

}  // namespace ombrel::core
