/*
 * Reports a pick that cannot go on to the backend, then clears it from this computer. park_pick
 * sends the request first and touches local state only once the backend has taken it, so a refusal
 * leaves the held pick, the queues and the rows as they were. The pairing is tested before the
 * call, after a failed call and again under the state lock, since an unpair can fall between any
 * of these. drop_parked_pick does the in-memory part under that lock; the browser is closed after
 * it.
 */
#include "worker/runner/park.hpp"

#include <fmt/format.h>

#include "api/hold_park.hpp"
#include "config/map_file.hpp"
#include "core/log/log.hpp"
#include "hold_cache/hold_cache.hpp"
#include "portal/host.hpp"
#include "portal/workday_account.hpp"
#include "worker/runner/run_helpers.hpp"
#include "worker/runner/shots.hpp"
#include "worker/runner/today.hpp"

namespace ombrel::worker {
namespace {

// Gives a host only for an account wall on a Workday job. park_pick uses the one value twice: it
// goes out with the park and is the key in the walls file.
std::optional<std::string> wall_host(const ParkRequest& request) {
  if (request.park.park_reason != park_reason::kAccountWall || !portal::is_workday(request.pick.job.ats)) {
    return std::nullopt;
  }
  return portal::normalize_host(request.pick.job.url);
}

// The map is keyed by host, so a second wall on the same host overwrites its time instead of
// adding an entry. A failed write is only logged, because the backend already has the park by
// then.
void remember_wall(const std::filesystem::path& data_dir, const std::string& host, std::int64_t unix_now) {
  const auto written = config::update_number_map(data_dir, config::kLockboxWallsFile,
                                                 [&](config::NumberMap& walls) { walls[host] = unix_now; });
  if (!written) {
    log::warn(log::target::kConfig, "could not persist {}: {}", config::kLockboxWallsFile,
              written.error().message());
  }
}

}  // namespace

std::pair<std::string, LogMark> park_row(const ParkRequest& request) {
  const std::string& company = request.pick.job.company;
  const std::string& reason = request.park.park_reason;
  if (reason == park_reason::kEmailCodeWall)
    return {fmt::format("Paused for code · {}", company), LogMark::Code};
  if (reason == park_reason::kResumeMissing) {
    return {fmt::format("No resume on this computer yet. Add one in the Ombrel app. · {}", company),
            LogMark::Skipped};
  }
  if (reason == park_reason::kNeedsAnswer) {
    const auto& extra = request.park.extra_questions;
    if (extra.empty()) return {fmt::format("Asked you · {}", company), LogMark::Asked};
    // The main question is not among the extra ones, hence the + 1: two extra questions read
    // "Asked you 3 questions".
    return {fmt::format("Asked you {} questions · {}", extra.size() + 1, company), LogMark::Asked};
  }
  // Every reason not matched above ends here, account walls and engine errors included.
  return {fmt::format("Skipped, not guessed · {}", company), LogMark::Skipped};
}

std::expected<void, std::string> park_pick(const RunnerEnv& env, const ParkRequest& request) {
  const std::string& pick_id = request.pick.pick_id;
  const std::string& company = request.pick.job.company;
  // What read() returns is a temporary that ends with this condition, so it is not held during the
  // backend call.
  if (!env.in_run_pairing(*env.state->read())) return dropped_with_run("park", company);
  const api::ApiClient client = env.client();
  const auto host = wall_host(request);
  const auto parked = api::park_hold(client, {pick_id, api::new_idempotency_key(), request.park, host});
  if (!parked) {
    // The pairing's end cuts the call: nothing of it is the next pairing's to hear.
    if (!env.in_run_pairing(*env.state->read())) return dropped_with_run("park", company);
    return std::unexpected(fmt::format("park refused: {}", parked.error().code_text()));
  }

  if (request.park.blocked_reason) {
    log::warn(log::target::kWorker, "parked {} as {}: {}", company, request.park.park_reason,
              *request.park.blocked_reason);
  }
  // Declared outside the locked block so that the browser can be closed once the lock is gone.
  std::optional<HeldPick> dropped;
  {
    auto state = env.state->lock();
    // Unpairing clears the wall list and the parked snapshots, and the pick's traces with it: written
    // in the same section as this check, nothing of the ended pairing comes back after it.
    if (!env.in_run_pairing(*state)) {
      // Released by hand, since the guard would otherwise live until the return value has been
      // built.
      state.release();
      return dropped_with_run("park", company);
    }
    if (host) {
      const auto unix_now =
          std::chrono::duration_cast<std::chrono::seconds>(env.clock().wall_now().time_since_epoch()).count();
      remember_wall(env.data_dir(), *host, unix_now);
    }
    retain_parked_shots(env.data_dir(), pick_id);
    dropped = drop_parked_pick(*state, request);
    if (dropped) hold_cache::remove(env.data_dir(), dropped->hold_id);
  }
  // A parked pick keeps no browser: a held page still open for it goes with its engine.
  if (dropped) close_dropped_hold(env, *dropped);
  return {};
}

std::optional<HeldPick> drop_parked_pick(WorkerState& state, const ParkRequest& request) {
  const std::string& pick_id = request.pick.pick_id;
  std::optional<HeldPick> dropped;
  if (auto held = state.jobs.held.find(pick_id); held != state.jobs.held.end()) {
    // Moved out before the erase destroys the entry: the caller still needs its hold id and its
    // browser.
    dropped = std::move(held->second);
    state.jobs.held.erase(held);
  }
  // An entry left here or in the queue would run the pick again after it was parked.
  std::erase_if(state.jobs.refills, [&](const RefillEntry& entry) { return entry.pick.pick_id == pick_id; });
  std::erase_if(state.jobs.queue, [&](const QueuedPick& entry) { return entry.pick.pick_id == pick_id; });
  auto [text, mark] = park_row(request);
  add_today_row(state.rows, state.clock->wall_now(), std::move(text), mark, request.pick.job.company);
  return dropped;
}

ParkRequest own_park(const records::PullPick& pick, std::string_view park_reason,
                     std::string blocked_reason) {
  ParkRequest request;
  request.pick = pick;
  request.park.park_reason = std::string(park_reason);
  request.park.blocked_reason = std::move(blocked_reason);
  // Makes the list of choices present but empty, which is not the same as leaving it unset.
  request.park.question.options.emplace();
  return request;
}

bool park_engine_error(const RunnerEnv& env, const records::PullPick& pick, std::string_view text) {
  const auto parked = park_pick(env, own_park(pick, park_reason::kEngineError, std::string(text)));
  if (!parked) {
    log::warn(log::target::kWorker, "could not park {} after it stopped: {}", pick.job.company,
              parked.error());
  }
  return parked.has_value();
}

}  // namespace ombrel::worker
