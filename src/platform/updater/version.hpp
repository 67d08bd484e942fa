// Release versions: "MAJOR.MINOR.PATCH" with an optional "-pre.release" part, ordered as semantic
// versions order them (a pre-release comes before its release).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::platform {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;

  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// Nothing for any other text (leading zeros, empty parts, build metadata included).
std::optional<Version> parse_version(std::string_view text);

}  // namespace ombrel::platform
