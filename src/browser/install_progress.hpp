// Turns the browser installer's console lines into one rising download percentage.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrel::browser {

// The expected size of the whole download, in MiB.
inline constexpr float kExpectedDownloadMiB = 164.0F;

class InstallProgress {
 public:
  // The percentage to send for one trimmed line ("… 50% of 164.6 MiB …"), or nothing when the line
  // carries no usable figure or the value would not rise. Capped at 99: only a finished install is 100.
  std::optional<std::uint32_t> feed(std::string_view line);

 private:
  float current_total_ = 0;
  float earlier_total_ = 0;
  std::uint32_t last_sent_ = 0;
};

}  // namespace ombrel::browser
