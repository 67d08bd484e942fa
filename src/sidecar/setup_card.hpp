// The set-up card the panel shows while the engine's browser is installed (or after that failed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ombrel::sidecar {

struct SetupCard {
  std::string headline;
  std::string body;
  std::optional<std::string> error_code;
  // The download's progress, 0..100; none before the first figure and after a failure.
  std::optional<std::uint32_t> percent;
  bool busy = false;

  bool operator==(const SetupCard&) const = default;
};

// The card start-up shows before the first-run installation.
SetupCard first_run_card();

// The card the panel's progress relay shows for each download percentage.
SetupCard download_card(std::uint32_t percent);

}  // namespace ombrel::sidecar
