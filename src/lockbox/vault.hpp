// The lockbox vault: where opened passwords are stored. It reads the saved password's time, keeps the
// previous copy of a password a box replaces (7 days, so the person can put it back), remembers which
// box was stored last per site, and saves through the job-site index. No state of its own: every
// operation goes to the keychain and the two map files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lockbox/sealed_box.hpp"
#include "portal/env.hpp"

namespace ombrel::lockbox {

// How long a previous copy is kept.
inline constexpr std::int64_t kPreviousCopySeconds = 604'800;

class FileVault final : public LockboxVault {
 public:
  explicit FileVault(const portal::PortalEnv& env) : env_(env) {}

  // A keychain that failed counts as one that did not answer: the box waits for a later pull.
  portal::SaveTurn take_save_turn() override { return env_.take_save_turn(); }
  SavedIat saved_iat(const portal::SaveTurn& turn, const std::string& host) override;
  bool keep_previous(const portal::SaveTurn& turn, const std::string& host) override;
  std::optional<std::string> stored_box_id(const std::string& host) override;
  void set_stored_box_id(const std::string& host, const std::string& box_id) override;
  bool save(const portal::SaveTurn& turn, const std::string& host, std::string_view username,
            std::string_view password, portal::PortalSource source, std::int64_t sealed_at) override;

 private:
  const portal::PortalEnv& env_;
};

// Drops previous copies kept 7 days or more ago from lockbox_prev.json, then deletes their keychain
// items; when the file cannot be written no item is deleted.
void prune_lockbox_prev(const portal::PortalEnv& env, std::int64_t now);

}  // namespace ombrel::lockbox
