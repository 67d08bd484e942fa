// What the job-site credential code reaches: the data directory, the keychain and the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "core/runtime/clock.hpp"
#include "keychain/keychain.hpp"

namespace ombrel::portal {

struct PortalEnv {
  std::filesystem::path data_dir;
  const keychain::Keychain& keychain;
  const core::Clock& clock;

  std::int64_t unix_now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  }
};

}  // namespace ombrel::portal
