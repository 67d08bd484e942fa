#include "sidecar/setup_card.hpp"

namespace ombrel::sidecar {

SetupCard first_run_card() {
  return SetupCard{"Setting up Ombrel",
                   "Ombrel needs a browser of its own, about 165 MB. It never touches your own Chrome.",
                   std::nullopt, 0, true};
}

}  // namespace ombrel::sidecar
