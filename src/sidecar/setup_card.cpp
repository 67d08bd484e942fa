/*
 * Builds the two busy cards of the set-up under one headline; the first has no figure yet, and the
 * second puts the same percentage in its text and its progress field.
 */
#include "sidecar/setup_card.hpp"

#include <fmt/format.h>

namespace ombrel::sidecar {

SetupCard first_run_card() {
  return SetupCard{"Setting up Ombrel",
                   "Ombrel needs a browser of its own, about 165 MB. It never touches your own Chrome.",
                   std::nullopt, std::nullopt, true};
}

SetupCard download_card(std::uint32_t percent) {
  return SetupCard{"Setting up Ombrel",
                   fmt::format("Downloading the browser Ombrel uses to apply · {}%", percent), std::nullopt,
                   percent, true};
}

}  // namespace ombrel::sidecar
