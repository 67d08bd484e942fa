#include "worker/intake/token_recheck.hpp"

#include <optional>
#include <string>

#include "api/api_error.hpp"
#include "api/heartbeat.hpp"
#include "core/log/log.hpp"
#include "worker/intake/heartbeat_report.hpp"
#include "worker/pairing/unpair.hpp"

namespace ombrel::worker {

void reverify_device_token(core::Guarded<WorkerState>& state, std::string_view label,
                           const std::stop_token& stop) {
  api::ApiClient client;
  core::MonoTime started{};
  HeartbeatReport report;
  std::filesystem::path data_dir;
  {
    auto guard = state.lock();
    if (guard->intake.token_recheck_since) {
      log::debug(log::target::kWorker, "token rejected by {} while re-verify in flight", label);
      return;
    }
    // Unpaired already: there is no token left to re-verify, and nothing to undo.
    if (!guard->api.device_token) return;
    started = guard->clock->now();
    guard->intake.token_recheck_since = started;
    client = guard->api;
    report = heartbeat_report(*guard);
    data_dir = guard->data_dir;
  }

  client.stop = stop;
  std::optional<std::expected<api::HeartbeatResponse, api::ApiError>> answer;
  if (client.services->wait(kTokenRecheckDelay, stop)) {
    answer = api::heartbeat(client, report.state, report.queue_depth, report.held_count,
                            std::move(report.error_code), data_dir);
  }

  std::optional<UnpairEnding> unpaired;
  {
    auto guard = state.lock();
    // An unpair and a new pairing meanwhile may have started a re-check of their own: its mark stays.
    const auto end_mark = [&] {
      if (guard->intake.token_recheck_since == started) guard->intake.token_recheck_since.reset();
    };
    // Stopped: nothing was learnt about the token.
    if (!answer || stop.stop_requested()) {
      end_mark();
      return;
    }
    if (*answer) {
      end_mark();
      log::info(log::target::kWorker, "device token rejected once by {}, re-verified OK", label);
      return;
    }
    if (!answer->error().rejects_device_token()) {
      end_mark();
      return;
    }
    if (guard->api.device_token != client.device_token) {
      // Paired again (or unpaired by the person) during the re-check: the rejected token is no longer the
      // worker's, and whatever pairing it has now stays.
      end_mark();
      log::info(log::target::kWorker, "device token rejected again by {}, but the pairing changed meanwhile",
                label);
      return;
    }
    unpaired.emplace(unpair(*guard, false));
  }
  // The keychain may keep the deletes waiting up to its limit: never with the lock held.
  std::move(*unpaired).finish({state});
}

}  // namespace ombrel::worker
