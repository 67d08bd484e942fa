/*
 * Turns a filled page into a hold by talking to the server, the engine and the worker state in
 * that order. The server's answer supplies the hold id and deadline, the engine is told the time
 * left, and the record is stored last, under the lock that also confirms the pairing. Server and
 * engine calls are made without the state lock, so the pairing is checked before the request and
 * again after it. The helpers for giving up a page, aligning the engine and storing the record
 * also serve the refill.
 */
#include "worker/runner/hold.hpp"

#include <fmt/format.h>

#include "api/snapshot.hpp"
#include "core/log/log.hpp"
#include "core/saturating.hpp"
#include "core/time/rfc3339.hpp"
#include "hold_cache/hold_cache.hpp"
#include "sidecar/call.hpp"
#include "worker/runner/park.hpp"
#include "worker/runner/run_helpers.hpp"
#include "worker/runner/shots.hpp"
#include "worker/runner/today.hpp"

namespace ombrel::worker {
namespace {

// The first rendition marked chosen wins, and a pick with none yields no id.
std::optional<std::string> chosen_rendition(const records::PullPick& pick) {
  for (const auto& rendition : pick.resume_renditions) {
    if (rendition.chosen) return rendition.id;
  }
  return std::nullopt;
}

// Best effort: an unreadable or refused snapshot is logged and the hold goes on without it, which
// is why nothing is returned.
void upload_opening_snapshot(const RunnerEnv& env, const api::ApiClient& client,
                             const records::PullPick& pick, const sidecar::RunOutcome& outcome,
                             const std::string& upload_url) {
  if (!outcome.snapshot_path) return;
  auto bytes = read_snapshot(env.data_dir(), pick.pick_id, *outcome.snapshot_path);
  if (!bytes) {
    log::warn(log::target::kWorker, "snapshot unreadable: {}", bytes.error());
    return;
  }
  if (auto uploaded = api::upload_snapshot(client, upload_url, *bytes); !uploaded) {
    log::warn(log::target::kWorker, "snapshot upload failed: {}", uploaded.error());
  }
}

HeldPick new_held(const records::PullPick& pick, const sidecar::RunOutcome& outcome,
                  const std::string& engine_hold_id, std::string hold_id, std::size_t slot,
                  core::WallTime deadline) {
  HeldPick held;
  held.pick = pick;
  held.hold_id = std::move(hold_id);
  held.fields = outcome.fields;
  held.engine_hold_id = engine_hold_id;
  held.resume_filename = outcome.resume.filename;
  held.resume_format = outcome.resume.format;
  held.slot = slot;
  held.expires_at = deadline;
  return held;
}

std::expected<void, std::string> open_hold(const RunnerEnv& env, const records::PullPick& pick,
                                           const sidecar::RunOutcome& outcome,
                                           const std::string& engine_hold_id, std::size_t slot) {
  if (!env.in_run_pairing(*env.state->read())) return unpaired_hold(env, pick, engine_hold_id, slot);
  const api::ApiClient client = env.client();
  auto opened = api::open_hold(client, hold_open_request(pick, outcome, api::new_idempotency_key()));
  if (!opened) {
    // Done for every refusal before its code is looked at, and before the state lock is taken,
    // because it borrows the slot and calls the engine.
    abandon_and_free(env, slot, engine_hold_id, "the server refused the hold");
    const std::string code = opened.error().code_text();
    if (code == api::kHoldBudget) {
      auto state = env.state->lock();
      // The pairing may have ended during the request; without this second look the pick would be
      // queued again under a pairing it does not belong to.
      if (!env.in_run_pairing(*state)) {
        state.release();
        return dropped_with_run("hold", pick.job.company);
      }
      // Over budget is a matter of waiting, so the pick goes back ahead of the others and the
      // result counts as success.
      state->jobs.queue.push_front(QueuedPick{pick, env.clock().now(), true});
      return {};
    }
    // An invalid device token says nothing about the pick, so the pick is not parked; the error is
    // still returned, as it is for the parked ones.
    if (code != api::kDeviceTokenInvalid) {
      park_engine_error(env, pick, fmt::format("the server refused the hold ({})", code));
    }
    return std::unexpected(fmt::format("hold-open refused: {}", code));
  }

  upload_opening_snapshot(env, client, pick, outcome, opened->upload_url);
  const HoldWindow window = hold_window(opened->expires_at, env.clock().wall_now());
  align_engine_window(env, slot, engine_hold_id, window.seconds_left,
                      "could not align the engine hold window: {}");
  std::optional<HeldPick> replaced;
  {
    auto state = env.state->lock();
    if (!env.in_run_pairing(*state)) {
      // The state lock must go first: unpaired_hold borrows the slot, and the pool's lock is not
      // taken while the state's is held.
      state.release();
      return unpaired_hold(env, pick, engine_hold_id, slot);
    }
    set_clock_offset(state->run.clock_offset, env.clock(), opened->server_now);
    // Stored under the same lock as the pairing check, so the pairing cannot end between the two.
    replaced =
        record_held(*state, new_held(pick, outcome, engine_hold_id, opened->hold_id, slot, window.deadline),
                    fmt::format("Held for you · {}", pick.job.company));
  }
  if (replaced) close_dropped_hold(env, *replaced, slot);
  return {};
}

}  // namespace

std::expected<void, std::string> unpaired_hold(const RunnerEnv& env, const records::PullPick& pick,
                                               const std::string& engine_hold_id, std::size_t slot) {
  abandon_and_free(env, slot, engine_hold_id, "this device was unpaired");
  return dropped_with_run("hold", pick.job.company);
}

// With a deadline 90.7 s ahead, seconds_left is 90, since the cast drops the fraction. With one 30
// s past, the difference is -30 and the result is 0, while `deadline` keeps the past time. An
// unreadable text gives now plus 1200 s, so seconds_left is 1200. The saturating steps keep
// extreme dates from overflowing.
HoldWindow hold_window(std::string_view expires_at, core::WallTime now) {
  const auto local = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
  const auto parsed = core::parse_rfc3339(expires_at);
  const core::UtcTime deadline =
      parsed ? *parsed : core::saturating_add(local, core::Duration(kDefaultHoldWindow));
  const auto left = core::saturating_difference(deadline, local);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  return {core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(deadline.time_since_epoch())),
          std::max<std::int64_t>(seconds, 0)};
}

api::HoldOpenRequest hold_open_request(const records::PullPick& pick, const sidecar::RunOutcome& outcome,
                                       std::string idempotency_key) {
  api::HoldOpenRequest request;
  request.pick_id = pick.pick_id;
  request.idempotency_key = std::move(idempotency_key);
  request.fields = outcome.fields;
  request.resume_filename = outcome.resume.filename;
  request.resume_format = outcome.resume.format;
  request.resume_rendition_id = chosen_rendition(pick);
  // When the engine's report is not an object, or lacks a key, the matching request field keeps
  // its default. `gates` is passed on in whatever shape it has, but `all_gates_pass` is taken only
  // if it is a boolean, because get<bool> throws on another type.
  if (outcome.engine.is_object()) {
    if (const auto gates = outcome.engine.find("gates"); gates != outcome.engine.end())
      request.gates = *gates;
    if (const auto pass = outcome.engine.find("all_gates_pass");
        pass != outcome.engine.end() && pass->is_boolean()) {
      request.all_gates_pass = pass->get<bool>();
    }
  }
  request.snapshot_sha256 = outcome.snapshot_sha256.value_or("");
  return request;
}

std::expected<void, std::string> open_or_refill_hold(const RunnerEnv& env, const records::PullPick& pick,
                                                     const sidecar::RunOutcome& outcome,
                                                     const std::string& engine_hold_id,
                                                     const std::optional<RefillEntry>& refill,
                                                     std::size_t slot) {
  if (refill) return refill_open_hold(env, pick, outcome, engine_hold_id, *refill, slot);
  return open_hold(env, pick, outcome, engine_hold_id, slot);
}

void abandon_and_free(const RunnerEnv& env, std::size_t slot, const std::string& engine_hold_id,
                      std::string_view reason) {
  if (auto loan = sidecar::acquire_slot(env.pool, slot)) {
    (void)sidecar::abandon(loan->process(), engine_hold_id, std::string(reason));
    // The loan is returned before the slot is freed below. The freeing happens even when no engine
    // could be borrowed.
    sidecar::give_back(*loan);
  }
  free_slot(env.pool, slot);
}

void align_engine_window(const RunnerEnv& env, std::size_t slot, const std::string& engine_hold_id,
                         std::int64_t seconds_left, std::string_view failure_line) {
  auto loan = sidecar::acquire_slot(env.pool, slot);
  // A slot without an engine has no window to align, so this ends without a log line.
  if (!loan) return;
  auto aligned = sidecar::heartbeat(loan->process(), engine_hold_id, seconds_left);
  sidecar::give_back(*loan);
  // The format text is known only at run time, so the compiler cannot check it: callers must pass
  // a line with a single placeholder for the error.
  if (!aligned) log::warn(log::target::kWorker, fmt::runtime(failure_line), aligned.error().message);
}

std::optional<HeldPick> record_held(WorkerState& state, HeldPick held, std::string row_text) {
  // The cache is written first because the next line moves `held` away, and its id and pick could
  // no longer be read.
  hold_cache::put(state.data_dir, held.hold_id, held.pick);
  return insert_held(state, std::move(held), std::move(row_text));
}

std::optional<HeldPick> insert_held(WorkerState& state, HeldPick held, std::string row_text) {
  std::optional<HeldPick> replaced;
  // The id and the company are copied out here, before either branch moves `held`.
  const std::string pick_id = held.pick.pick_id;
  std::string company = held.pick.job.company;
  // An existing entry is swapped by hand, since emplace would leave the old record in place and
  // drop the new one. The old one is handed back so that the caller can close it after releasing
  // the lock.
  if (auto found = state.jobs.held.find(pick_id); found != state.jobs.held.end()) {
    replaced = std::move(found->second);
    found->second = std::move(held);
  } else {
    state.jobs.held.emplace(pick_id, std::move(held));
  }
  add_today_row(state.rows, state.clock->wall_now(), std::move(row_text), LogMark::Asked, std::move(company));
  return replaced;
}

}  // namespace ombrel::worker
