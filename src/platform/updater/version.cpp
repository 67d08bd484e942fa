/*
 * Parses version text and orders the results. parse_version cuts at the first dash, splits both
 * sides at dots and checks each piece before storing it. The ordering relies on those checks: it
 * compares numeric identifiers by length, which is right only without leading zeros.
 */
#include "platform/updater/version.hpp"

#include <algorithm>
#include <charconv>

namespace ombrel::platform {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Refuses empty text, signs and leading zeros ("0" passes, "01" does not). A value past 64 bits
// makes from_chars report an error, so it gives nothing instead of wrapping.
std::optional<std::uint64_t> number(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool identifier_ok(std::string_view part) {
  if (part.empty()) return false;
  const bool chars_ok = std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
  // "0" and "007a" pass, "007" does not.
  return chars_ok && (!all_digits(part) || part.size() == 1 || part.front() != '0');
}

// Keeps empty parts: "1..2" gives "1", "" and "2", so a stray dot reaches the callers' checks and
// fails there.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_number = all_digits(a);
  const bool b_number = all_digits(b);
  if (a_number && b_number) {
    // The longer number is the larger ("10" after "9"); with no conversion, numbers too long for
    // 64 bits still order correctly.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // False sorts before true, and two releases come out equal here.
  if (prerelease.empty() || other.prerelease.empty()) {
    return prerelease.empty() <=> other.prerelease.empty();  // a pre-release comes first
  }
  const std::size_t common = std::min(prerelease.size(), other.prerelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto c = compare_identifier(prerelease[i], other.prerelease[i]); c != 0) return c;
  }
  // All shared identifiers match, so the shorter list comes first: "rc" before "rc.1".
  return prerelease.size() <=> other.prerelease.size();
}

std::optional<Version> parse_version(std::string_view text) {
  std::string_view core = text;
  std::string_view pre;
  // Later dashes stay in the pre-release: "1.2.3-a-b" gives "a-b".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  const auto numbers = split(core, '.');
  if (numbers.size() != 3) return std::nullopt;
  Version version;
  const auto major = number(numbers[0]);
  const auto minor = number(numbers[1]);
  const auto patch = number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  if (!pre.empty()) {
    for (const auto part : split(pre, '.')) {
      if (!identifier_ok(part)) return std::nullopt;
      version.prerelease.emplace_back(part);
    }
  }
  return version;
}

}  // namespace ombrel::platform
