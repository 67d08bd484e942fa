/*
 * Erases the saved job-site passwords from the previous-copies file, the keychain and the index,
 * in that order. The file and the index supply the host names that the keychain deletes are built
 * from, so both are read before the index is emptied. The result speaks for the keychain alone: a
 * file that can't be written is logged and doesn't turn it false.
 */
#include "worker/pairing/forget_passwords.hpp"

#include <set>
#include <string>
#include <vector>

#include "config/map_file.hpp"
#include "core/log/log.hpp"
#include "portal/index.hpp"

namespace ombrel::worker {
namespace {

std::vector<std::string> index_hosts(const std::filesystem::path& data_dir) {
  std::vector<std::string> hosts;
  for (const auto& row : portal::load_index(data_dir)) hosts.push_back(row.host);
  return hosts;
}

}  // namespace

bool forget_job_site_passwords(const portal::PortalEnv& env, const portal::SaveTurn& /*turn*/,
                               core::MonoTime deadline) {
  const auto& data_dir = env.data_dir;
  std::set<std::string> hosts;
  const auto emptied =
      config::update_number_map(data_dir, config::kLockboxPrevFile, [&](config::NumberMap& map) {
        // Taken before the clear, so the previous copies are still deleted when the file can't be
        // written.
        for (const auto& entry : map) hosts.insert(entry.first);
        map.clear();
      });
  if (!emptied) {
    log::warn(log::target::kConfig, "could not persist {}: {}", config::kLockboxPrevFile,
              emptied.error().message());
  }

  for (auto& host : index_hosts(data_dir)) hosts.insert(std::move(host));
  // The previous copies first, then the passwords, then every other job-site item the keychain holds (a
  // password whose row was never written), all within the one keychain wait.
  std::vector<std::string> items;
  for (const auto& host : hosts) items.push_back(host + std::string(keychain::kPreviousSuffix));
  for (auto& host : index_hosts(data_dir)) items.push_back(std::move(host));
  const bool gone = env.keychain.delete_all_portal_items(items, deadline);

  // Emptied whatever `gone` says: a later call then has the keychain's search to find what is
  // left.
  portal::update_index(env, [](std::vector<portal::PortalRow>& rows) {
    rows.clear();
    return true;
  });
  return gone;
}

bool forget_job_site_passwords(const portal::PortalEnv& env) {
  // Taken before the deadline is worked out, so waiting for the turn uses up none of the
  // keychain's time.
  const portal::SaveTurn turn = env.take_save_turn();
  return forget_job_site_passwords(env, turn, env.keychain.wait_deadline());
}

}  // namespace ombrel::worker
