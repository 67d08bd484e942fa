// What the job-site credential code reaches: the data directory, the keychain, the clock, and the locks
// that every user of that data directory's job-site passwords shares.
//
//   PortalLocks   owned once by the composition root; every PortalEnv made there refers to it
//   SaveTurn      one save's turn: the checks and the writes of a save (or a removal) are one step against
//                 the others
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/runtime/clock.hpp"
#include "core/runtime/monitor.hpp"
#include "keychain/keychain.hpp"

namespace ombrel::portal {

class PortalLocks {
 public:
  PortalLocks() = default;
  PortalLocks(const PortalLocks&) = delete;
  PortalLocks& operator=(const PortalLocks&) = delete;

  // Held around every read-modify-write of portals.json; never across a keychain, network or engine wait.
  [[nodiscard]] std::unique_lock<std::mutex> hold_index() { return std::unique_lock(index_); }

 private:
  friend class SaveTurn;
  std::mutex index_;
  core::Monitor saves_;
  bool saving_ = false;  // under saves_
};

// While a turn lives no other save, removal or forgetting of job-site passwords runs. A turn is held across
// keychain calls, each bounded by the keychain's limit but together several of them: never take it while
// holding the worker-state lock or the index lock. The wait goes through the clock so a test can see a
// caller waiting for its turn.
class [[nodiscard]] SaveTurn {
 public:
  SaveTurn(PortalLocks& locks, const core::Clock& clock);
  SaveTurn(const SaveTurn&) = delete;
  SaveTurn& operator=(const SaveTurn&) = delete;
  ~SaveTurn();

  bool belongs_to(const PortalLocks& locks) const { return &locks_ == &locks; }

 private:
  PortalLocks& locks_;
};

struct PortalEnv {
  std::filesystem::path data_dir;
  const keychain::Keychain& keychain;
  const core::Clock& clock;
  PortalLocks& locks;

  std::int64_t unix_now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  }
  SaveTurn take_save_turn() const { return SaveTurn(locks, clock); }
};

}  // namespace ombrel::portal
