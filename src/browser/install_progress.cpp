/*
 * Reads a percentage and a size from a console line and weighs them against the expected whole.
 * The object carries the sizes of earlier downloads and the last value sent, so one object serves
 * one install and lines must be fed in order.
 */
#include "browser/install_progress.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

namespace ombrel::browser {
namespace {

constexpr std::string_view kMarker = "% of ";

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::optional<float> parse_mib(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  float value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> InstallProgress::feed(std::string_view line) {
  const auto marker = line.find(kMarker);
  if (marker == std::string_view::npos) return std::nullopt;

  // Walks back over the digits before the marker: "| 50% of 164.6 MiB" gives 50.
  std::size_t digits_start = marker;
  while (digits_start > 0 && std::isdigit(static_cast<unsigned char>(line[digits_start - 1])) != 0)
    --digits_start;
  const std::string_view digits = line.substr(digits_start, marker - digits_start);
  std::uint32_t percent = 0;
  const auto [digits_end, digits_error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), percent);
  if (digits.empty() || digits_error != std::errc() || digits_end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  percent = std::min<std::uint32_t>(percent, 100);

  std::string_view rest = line.substr(marker + kMarker.size());
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  std::size_t word_end = 0;
  while (word_end < rest.size() && !is_space(rest[word_end])) ++word_end;
  const auto total = parse_mib(rest.substr(0, word_end));
  // Written as a negation so that NaN, which from_chars accepts, is refused as well.
  if (!total || !(*total > 0.0F)) return std::nullopt;

  // Several downloads follow each other: the finished ones count as done.
  if (*total != current_total_) {
    // With 160 MiB finished and a 2 MiB download at 50%, the result is (1 + 160) / 164, sent as
    // 98.
    if (current_total_ > 0.0F) earlier_total_ += current_total_;
    current_total_ = *total;
  }
  float progress =
      ((*total * static_cast<float>(percent) / 100.0F) + earlier_total_) / kExpectedDownloadMiB * 100.0F;
  if (!(progress > 0.0F)) progress = 0.0F;
  if (progress > 99.0F) progress = 99.0F;
  const auto value = static_cast<std::uint32_t>(std::trunc(progress));
  // last_sent_ starts at 0, so 0 itself is not sent; repeats and drops are swallowed too.
  if (value <= last_sent_) return std::nullopt;
  last_sent_ = value;
  return value;
}

}  // namespace ombrel::browser
