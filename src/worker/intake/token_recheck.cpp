#include "worker/intake/token_recheck.hpp"

#include <optional>
#include <string>

#include "api/api_error.hpp"
#include "api/heartbeat.hpp"
#include "core/log/log.hpp"
#include "worker/intake/heartbeat_report.hpp"
#include "worker/pairing/unpair.hpp"
#include "worker/state/gated.hpp"

namespace ombrel::worker {

void reverify_device_token(const PairedWork& work, std::string_view label) {
  const std::stop_token& stop = work.client().stop;
  struct Copied {
    core::MonoTime started{};
    HeartbeatReport report;
    std::filesystem::path data_dir;
  };
  const auto copied = work.settle([&](WorkerState& s) -> std::optional<Copied> {
    // Unpaired, or paired anew, already: the rejected token is not this computer's any more.
    if (!work.holds(s)) return std::nullopt;
    if (s.intake.token_recheck_since) {
      log::debug(log::target::kWorker, "token rejected by {} while re-verify in flight", label);
      return std::nullopt;
    }
    s.intake.token_recheck_since = s.clock->now();
    return Copied{*s.intake.token_recheck_since, heartbeat_report(s), s.data_dir};
  });
  if (!copied) return;

  Gated<std::expected<api::HeartbeatResponse, api::ApiError>> answer;
  if (work.client().services->wait(kTokenRecheckDelay, stop)) {
    HeartbeatReport report = copied->report;
    // Asked only while the rejected pairing still holds: an unpair during the delay sends nothing more.
    answer = work.call([&](const api::ApiClient& client) {
      return api::heartbeat(client, report.state, report.queue_depth, report.held_count,
                            std::move(report.error_code), copied->data_dir);
    });
  }

  std::optional<UnpairEnding> unpaired;
  work.settle([&](WorkerState& s) {
    // An unpair and a new pairing meanwhile may have started a re-check of their own: its mark stays.
    if (s.intake.token_recheck_since == copied->started) s.intake.token_recheck_since.reset();
    // Stopped: nothing was learnt about the token.
    if (!answer.ran() || stop.stop_requested()) return;
    if (*answer) {
      log::info(log::target::kWorker, "device token rejected once by {}, re-verified OK", label);
      return;
    }
    if (!answer->error().rejects_device_token()) return;
    if (!work.holds(s)) {
      // Paired again (or unpaired by the person) during the re-check: the rejected token is no longer the
      // worker's, and whatever pairing it has now stays.
      log::info(log::target::kWorker, "device token rejected again by {}, but the pairing changed meanwhile",
                label);
      return;
    }
    unpaired.emplace(unpair(s, false));
  });
  // The keychain may keep the deletes waiting up to its limit: never with the lock held.
  if (unpaired) std::move(*unpaired).finish({work.unpair_state()});
}

}  // namespace ombrel::worker
