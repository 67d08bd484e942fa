/*
 * Renews a hold after its form was filled again, by asking the server first and then storing a
 * fresh record in place of any old one. A refusal gives the new page up and takes the hold's
 * entries off the refill list, and its code decides whether the caller sees success or an error.
 * As in the opening, no server or engine call is made under the state lock, and the pairing is
 * checked again once the answer is in.
 */
#include "api/hold_refill.hpp"

#include <fmt/format.h>

#include "api/snapshot.hpp"
#include "core/log/log.hpp"
#include "core/saturating.hpp"
#include "worker/runner/hold.hpp"
#include "worker/runner/run_helpers.hpp"
#include "worker/runner/shots.hpp"
#include "worker/runner/today.hpp"

namespace ombrel::worker {
namespace {

// These codes mean that the hold can no longer be renewed, so the refusal is treated as an
// ordinary end and not as a failure.
bool server_moved_on(const api::ApiError& error) {
  const std::string code = error.code_text();
  return code == api::kHoldNotOpen || code == api::kHoldNotFound || code == api::kRefillExhausted;
}

// Unlike the opening, the refill answer is not used for an upload link, so one is requested by
// hold id. A failure at any step is logged and leaves the renewal standing.
void upload_refill_snapshot(const RunnerEnv& env, const api::ApiClient& client, const records::PullPick& pick,
                            const sidecar::RunOutcome& outcome, const std::string& hold_id) {
  if (!outcome.snapshot_path) return;
  const auto link = api::snapshot_url(client, hold_id);
  if (!link) {
    log::warn(log::target::kWorker, "no fresh snapshot URL: {}", link.error().code_text());
    return;
  }
  // The request succeeded but gave no link, so there is nowhere to upload to and nothing to log.
  if (!*link) return;
  auto bytes = read_snapshot(env.data_dir(), pick.pick_id, *outcome.snapshot_path);
  if (!bytes) {
    log::warn(log::target::kWorker, "snapshot unreadable: {}", bytes.error());
    return;
  }
  if (auto uploaded = api::upload_snapshot(client, **link, *bytes); !uploaded) {
    log::warn(log::target::kWorker, "refill snapshot upload failed: {}", uploaded.error());
  }
}

// Removes every entry with this hold id, so duplicates go too; the caller must hold the state
// lock.
void drop_refills_of(WorkerState& state, const std::string& hold_id) {
  std::erase_if(state.jobs.refills, [&](const RefillEntry& entry) { return entry.hold_id == hold_id; });
}

// The pick the renewed hold keeps: the server's copy, when it is the same pick.
records::PullPick renewed_pick(const records::PullPick& filled,
                               std::optional<records::PullPick> from_server) {
  if (!from_server) return filled;
  if (from_server->pick_id != filled.pick_id) {
    log::warn(log::target::kWorker,
              "the refill answer names another pick for {}; keeping the pick that was filled",
              filled.job.company);
    return filled;
  }
  return std::move(*from_server);
}

}  // namespace

std::expected<void, std::string> refill_open_hold(const RunnerEnv& env, const records::PullPick& pick,
                                                  const sidecar::RunOutcome& outcome,
                                                  const std::string& engine_hold_id,
                                                  const RefillEntry& refill, std::size_t slot) {
  if (!env.in_run_pairing(*env.state->read())) return unpaired_hold(env, pick, engine_hold_id, slot);
  const api::ApiClient client = env.client();
  auto renewed =
      api::refill_hold(client, api::HoldRefillRequest{refill.hold_id, api::new_idempotency_key(),
                                                      outcome.fields, outcome.snapshot_sha256.value_or("")});
  if (!renewed) {
    abandon_and_free(env, slot, engine_hold_id, "the refill was refused");
    // The page was given up, so the pick's shots are removed as well, even if the pairing turns
    // out to have ended.
    remove_shots(env.data_dir(), pick.pick_id);
    const std::string code = renewed.error().code_text();
    auto state = env.state->lock();
    if (!env.in_run_pairing(*state)) {
      state.release();
      return dropped_with_run("refill", pick.job.company);
    }
    // Done before the codes are told apart: a refused refill leaves the list either way and is not
    // tried again from it.
    drop_refills_of(*state, refill.hold_id);
    if (!server_moved_on(renewed.error())) return std::unexpected(fmt::format("refill refused: {}", code));
    log::info(log::target::kWorker, "the server had already moved {} on ({}); not refilling",
              pick.job.company, code);
    // The row is added only for a hold the server had moved on from; its text depends on whether
    // the entry was marked offline.
    add_today_row(state->rows, env.clock().wall_now(),
                  refill.offline
                      ? fmt::format("Your computer was offline when this expired · {}", pick.job.company)
                      : fmt::format("Timed out · {}", pick.job.company),
                  LogMark::Asked, pick.job.company);
    return {};
  }

  upload_refill_snapshot(env, client, pick, outcome, refill.hold_id);
  const HoldWindow window = hold_window(renewed->expires_at, env.clock().wall_now());
  align_engine_window(env, slot, engine_hold_id, window.seconds_left,
                      "could not align the refilled hold window: {}");

  HeldPick held;
  held.pick = renewed_pick(pick, std::move(renewed->pull_item));
  // The id comes from the answer, while the list is cleared below by the id the refill was queued
  // under.
  held.hold_id = renewed->hold_id;
  held.fields = outcome.fields;
  held.engine_hold_id = engine_hold_id;
  held.resume_filename = outcome.resume.filename;
  held.resume_format = outcome.resume.format;
  // The server's count is unsigned and the record's is signed: 2 stays 2, and anything above
  // INT64_MAX is cut to it, so the cast cannot turn negative.
  held.refill_count = static_cast<std::int64_t>(
      std::min<std::uint64_t>(renewed->refill_count, static_cast<std::uint64_t>(INT64_MAX)));
  held.slot = slot;
  held.expires_at = window.deadline;
  std::optional<HeldPick> replaced;
  {
    auto state = env.state->lock();
    if (!env.in_run_pairing(*state)) {
      state.release();
      return unpaired_hold(env, pick, engine_hold_id, slot);
    }
    set_clock_offset(state->run.clock_offset, env.clock(), renewed->server_now);
    // Dropped under the same lock that stores the renewed hold, so no reader sees the hold both
    // held and waiting for a refill.
    drop_refills_of(*state, refill.hold_id);
    replaced = record_held(*state, std::move(held), fmt::format("Held for you again · {}", pick.job.company));
  }
  // Closed only after the state lock is released at the end of the block above.
  if (replaced) close_dropped_hold(env, *replaced, slot);
  return {};
}

}  // namespace ombrel::worker
