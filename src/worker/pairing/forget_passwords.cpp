#include "worker/pairing/forget_passwords.hpp"

#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "config/map_file.hpp"
#include "core/files/files.hpp"
#include "core/log/log.hpp"
#include "portal/index.hpp"

namespace ombrel::worker {
namespace {

std::vector<std::string> index_hosts(const std::filesystem::path& data_dir) {
  std::vector<std::string> hosts;
  for (const auto& row : portal::load_index(data_dir)) hosts.push_back(row.host);
  return hosts;
}

void record_owed(const std::filesystem::path& data_dir) {
  if (forget_owed(data_dir)) return;
  auto written = core::create_private_dirs(data_dir);
  if (written) written = core::write_file_atomic(data_dir / kForgetOwedFile, "{}");
  if (!written) {
    log::warn(log::target::kConfig, "could not persist {}: {}", kForgetOwedFile, written.error().message());
  }
}

// False when the record stays: the forget must then be run again, or a later one would take the next
// pairing's passwords for the last one's.
bool settle_owed(const std::filesystem::path& data_dir) {
  std::error_code error;
  std::filesystem::remove(data_dir / kForgetOwedFile, error);
  if (!error) return true;
  log::warn(log::target::kConfig, "could not persist {}: {}", kForgetOwedFile, error.message());
  return false;
}

}  // namespace

bool forget_owed(const std::filesystem::path& data_dir) {
  std::error_code error;
  // A record that can't be looked at counts as there: the forget runs again rather than never.
  return std::filesystem::symlink_status(data_dir / kForgetOwedFile, error).type() !=
         std::filesystem::file_type::not_found;
}

bool forget_job_site_passwords(const portal::PortalEnv& env) {
  const auto& data_dir = env.data_dir;
  const auto& keychain = env.keychain;
  // In a save's turn: a save in flight ends first, so it can't bring back a password or row forgotten here.
  const portal::SaveTurn turn = env.take_save_turn();
  // Before the first delete, so that a forget cut short by a crash is owed too.
  record_owed(data_dir);
  std::set<std::string> hosts;
  const auto emptied =
      config::update_number_map(data_dir, config::kLockboxPrevFile, [&](config::NumberMap& map) {
        for (const auto& entry : map) hosts.insert(entry.first);
        map.clear();
      });
  if (!emptied) {
    log::warn(log::target::kConfig, "could not persist {}: {}", config::kLockboxPrevFile,
              emptied.error().message());
  }

  for (auto& host : index_hosts(data_dir)) hosts.insert(std::move(host));
  // The previous copies first, then the passwords, then every other job-site item the keychain holds (a
  // password whose row was never written), all within one keychain wait.
  std::vector<std::string> items;
  for (const auto& host : hosts) items.push_back(host + std::string(keychain::kPreviousSuffix));
  for (auto& host : index_hosts(data_dir)) items.push_back(std::move(host));
  const bool gone = keychain.delete_all_portal_items(items);

  portal::update_index(env, [](std::vector<portal::PortalRow>& rows) {
    rows.clear();
    return true;
  });
  return gone && settle_owed(data_dir);
}

bool finish_owed_forget(const portal::PortalEnv& env) {
  if (!forget_owed(env.data_dir)) return true;
  return forget_job_site_passwords(env);
}

}  // namespace ombrel::worker
