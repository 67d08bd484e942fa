#include "panel/password_commands.hpp"

#include <algorithm>

#include "config/map_file.hpp"
#include "core/crypto/secure_buffer.hpp"
#include "core/log/log.hpp"
#include "keychain/keychain.hpp"
#include "lockbox/pull.hpp"
#include "lockbox/removed_sites.hpp"
#include "portal/host.hpp"
#include "portal/index.hpp"
#include "portal/password.hpp"
#include "portal/workday_account.hpp"

namespace ombrel::panel {
namespace {

// When a removal happened: in Unix seconds on the server's clock as the worker estimates it (the clock a
// box's sealing time is on), or, while no answer has measured the offset yet, this computer's readings of
// its wall and boot-time clocks.
struct RemovalTime {
  std::optional<std::int64_t> server_seconds;
  core::WallTime wall;
  core::BootTime boot_time;
};

RemovalTime removal_time(const app::App& app) {
  auto state = app.worker_state->lock();
  RemovalTime time{std::nullopt, state->clock->wall_now(), state->clock->boot_now()};
  // Counted from the measurement on the boot-time clock, not read off the wall clock: a time sync since
  // the measurement would move the removal by its step.
  if (const auto server = worker::server_time_at(state->run.clock_offset, time.boot_time)) {
    time.server_seconds = std::chrono::floor<std::chrono::seconds>(server->time_since_epoch()).count();
  }
  return time;
}

}  // namespace

PortalSaveArgs::~PortalSaveArgs() {
  core::cleanse(username);
  core::cleanse(password);
}

std::vector<portal::PortalRow> listed_rows(std::vector<portal::PortalRow> rows,
                                           const std::vector<std::string>& signing_in) {
  for (auto& row : rows) {
    if (std::find(signing_in.begin(), signing_in.end(), row.host) == signing_in.end()) continue;
    row.status = portal::PortalStatus::SigningIn;
    row.reason.reset();
  }
  // std::string compares bytes as unsigned char, shorter first on a common start.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const portal::PortalRow& a, const portal::PortalRow& b) { return a.host < b.host; });
  return rows;
}

void persist_lockbox_prev(const portal::PortalEnv& env, std::string_view host) {
  env.keychain.delete_portal_item(std::string(host) + std::string(keychain::kPreviousSuffix));
  const auto written =
      config::update_number_map(env.data_dir, config::kLockboxPrevFile, [&](config::NumberMap& map) {
        if (const auto it = map.find(host); it != map.end()) map.erase(it);
      });
  if (!written) {
    log::warn(log::target::kConfig, "could not persist {}: {}", config::kLockboxPrevFile,
              written.error().message());
  }
}

Reply portal_list(const app::AppHandle& app) {
  return json_reply(listed_rows(portal::load_index(app->data_dir), portal::hosts_signing_in()));
}

Reply portal_save(const app::AppHandle& app, PortalSaveArgs input) {
  auto saved = run_blocking(app, [app, input = std::move(input)] {
    portal::PortalSaveInput save;
    save.link_or_host = input.link_or_host;
    save.username = input.username;
    save.password = input.password;
    save.replace = input.replace;
    const auto env = app::portal_env(*app);
    // The wall and the previous copy go in the save's step, so a box stored meanwhile keeps its own copy.
    const portal::SaveTurn turn = env.take_save_turn();
    auto row = portal::save_password(turn, env, save, portal::PortalSource::Panel);
    if (row) {
      config::forget_lockbox_wall(env.data_dir, row->host);
      persist_lockbox_prev(env, row->host);
    }
    return row;
  });
  if (!saved) return error_reply(kInternalError);
  if (!*saved) return code_reply(portal::save_error_code(saved->error()));

  const portal::PortalRow row = std::move(**saved);
  spawn_task(app, [app, host = row.host] { lockbox::requeue_portal_parks(copy_client(app), host); });
  push_state(app);
  return json_reply(row);
}

Reply portal_retry(const app::AppHandle& app, std::string_view host_text) {
  const auto host = portal::normalize_host(host_text);
  bool had_row = false;
  if (host) {
    portal::update_index(app::portal_env(*app), [&](std::vector<portal::PortalRow>& rows) {
      for (auto& row : rows) {
        if (row.host != *host) continue;
        had_row = true;
        row.status = portal::PortalStatus::Never;
        row.reason.reset();
      }
      return had_row;
    });
  }
  if (had_row) lockbox::requeue_portal_parks(copy_client(app), *host);
  push_state(app);
  return null_reply();
}

Reply portal_remove(const app::AppHandle& app, std::string host_text) {
  const RemovalTime removed_at = removal_time(*app);
  const auto done = run_blocking(app, [app, removed_at, host_text = std::move(host_text)] {
    const auto host = portal::normalize_host(host_text);
    if (!host) return true;
    const auto env = app::portal_env(*app);
    // In a save's turn: a save in flight for this site ends first, so it can't bring back what goes here;
    // and a box from the phone waiting for its turn finds the removal written down.
    const portal::SaveTurn turn = env.take_save_turn();
    if (removed_at.server_seconds) {
      lockbox::record_removal(env.data_dir, *host, *removed_at.server_seconds);
    } else {
      lockbox::record_local_removal(env.data_dir, *host, removed_at.wall, removed_at.boot_time);
    }
    env.keychain.delete_portal_item(*host);
    persist_lockbox_prev(env, *host);
    portal::update_index(env, [&](std::vector<portal::PortalRow>& rows) {
      return std::erase_if(rows, [&](const portal::PortalRow& row) { return row.host == *host; }) > 0;
    });
    return true;
  });
  if (!done) return error_reply(kInternalError);
  push_state(app);
  return null_reply();
}

}  // namespace ombrel::panel
