/*
 * Looks a pick up among the open hand-offs in the worker state, borrows the engine of its slot for
 * one focus call, and turns the JSON answer into a FocusResult. Both commands go through show_it
 * first. hand_off_pick turns to the backend only when nothing was focused, then stores the time of
 * asking, wakes the puller and starts an engine as a task. State guards last for a single lookup,
 * so none is held during the engine call.
 */
#include "panel/handoff_commands.hpp"

#include <algorithm>
#include <limits>

#include "api/rpc.hpp"
#include "app/runner_env.hpp"
#include "core/log/log.hpp"
#include "sidecar/call.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/spawn.hpp"
#include "worker/runner/handoff.hpp"

namespace ombrel::panel {
namespace {

// Copied out of the entry, so it stays usable after the state guard is gone and the entry is
// removed.
struct HandoffPlace {
  std::optional<std::string> hold_id;
  std::size_t slot = 0;
};

// Takes the first entry with this pick id; `company` is left untouched when there is none.
std::optional<HandoffPlace> find_handoff(const worker::WorkerState& state, const std::string& pick_id,
                                         std::string* company = nullptr) {
  const auto found =
      std::find_if(state.handoff.entries.begin(), state.handoff.entries.end(),
                   [&](const worker::HandoffEntry& entry) { return entry.pick_id == pick_id; });
  if (found == state.handoff.entries.end()) return std::nullopt;
  if (company != nullptr) *company = found->company;
  return HandoffPlace{found->hold_id, found->slot};
}

// The engine's answer, or nothing when the slot has no engine or the call failed (logged).
std::optional<FocusResult> ask_engine(const app::AppHandle& app, const std::string& pick_id,
                                      const HandoffPlace& place) {
  auto loan = sidecar::acquire_slot(app->sidecar_pool, place.slot);
  if (!loan) return std::nullopt;
  sidecar::SidecarRequest request;
  request.hold_id = place.hold_id;
  const auto answer = sidecar::call(loan->process(), sidecar::command::kFocusHandoff, std::move(request),
                                    sidecar::budget::kFocusHandoff);
  // Given back before the answer is checked, so a failed call returns the slot as well.
  sidecar::give_back(*loan);
  if (!answer) {
    log::warn(log::target::kWorker, "focus_handoff for {} failed: {}", pick_id, answer.error().message);
    return std::nullopt;
  }
  return read_focus_result(*answer);
}

}  // namespace

FocusResult read_focus_result(const nlohmann::json& answer) {
  FocusResult result;
  if (!answer.is_object()) return result;
  if (const auto it = answer.find("focused"); it != answer.end() && it->is_boolean()) {
    result.focused = it->get<bool>();
  }
  if (const auto it = answer.find("closed"); it != answer.end() && it->is_boolean()) {
    result.closed = it->get<bool>();
  }
  if (const auto it = answer.find("browser_pid"); it != answer.end() && it->is_number_integer()) {
    // Checked before narrowing, since get<std::uint32_t>() would wrap: 4294967296 would become pid
    // 0. Unsigned values are compared as unsigned, because one above the int64 range would read as
    // negative; -1 takes the signed branch and stays absent.
    const bool in_range = it->is_number_unsigned()
                              ? it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                              : it->get<std::int64_t>() >= 0 &&
                                    it->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
    if (in_range) result.browser_pid = it->get<std::uint32_t>();
  }
  return result;
}

FocusResult show_it(const app::AppHandle& app, const std::string& pick_id) {
  std::string company;
  if (!find_handoff(*app->worker_state->read(), pick_id, &company)) {
    log::debug(log::target::kLib, "show_it skipped: no hand-off for pick {}", pick_id);
    return {};
  }
  FocusResult result;
  // Looked up again: the hand-off may have ended meanwhile.
  const auto place = find_handoff(*app->worker_state->read(), pick_id);
  // An entry without a hold id is not asked about, so the result stays all false and hand_off_pick
  // goes on to the backend.
  if (place && place->hold_id) {
    if (const auto answer = ask_engine(app, pick_id, *place)) result = *answer;
  }
  if (result.closed) worker::release_handoff_slot(app::runner_env(app), pick_id, "browser closed");
  log::info(log::target::kLib, "show_it for {}: focused={} raised={}", company, result.focused, false);
  return result;
}

void prewarm_slots(const sidecar::SharedPool& pool) {
  auto locked = pool->lock();
  const auto slot = locked.choose_slot(/*handoff=*/true);
  // A slot with a process is left alone, so repeated calls do not start a second engine in it.
  if (!slot || locked.slot(*slot).process() != nullptr) return;
  if (auto started = sidecar::spawn_slot(locked, *slot); !started) {
    log::warn(log::target::kSidecar, "could not prewarm sidecar slot {}: {}", *slot, started.error());
  }
}

Reply hand_off_pick(const app::AppHandle& app, const std::string& pick_id) {
  // Taken before the engine and backend calls, so asked_at marks the request, not the moment the
  // answer came.
  const core::MonoTime asked = app->clock().now();
  if (show_it(app, pick_id).focused) return json_reply(api::PicksRow{pick_id, "handed_off", std::nullopt});

  const worker::PairedWork work = begin_work(app, "hand_off_pick");
  // It and its retry after a refused session go only while the work's pairing holds.
  const auto handed =
      work.call([&](const api::ApiClient& client) { return api::hand_off_pick(client, pick_id); });
  // Two layers: the outer one is empty when the pairing no longer holds, the inner one carries the
  // failure of the API call itself.
  if (!handed) return error_reply(api::kDeviceTokenInvalid);
  const auto& row = *handed;
  if (!row) return call_failed(work, row.error());

  // Handed off for a pairing that has ended meanwhile: the pick is not this computer's to bring in.
  const auto wake = work.apply([&](worker::WorkerState& s) {
    s.handoff.asked_at = asked;
    // Handed out so that the notify comes after asked_at is stored and outside the apply.
    return s.intake.puller_wake;
  });
  if (!wake) return error_reply(api::kDeviceTokenInvalid);
  (*wake)->notify();
  spawn_task(app, [pool = app->sidecar_pool] { prewarm_slots(pool); });
  refresh_needs_you(work);
  push_state(app);
  return json_reply(*row);
}

Reply focus_handoff(const app::AppHandle& app, const std::string& pick_id) {
  const bool focused = show_it(app, pick_id).focused;
  // Pushed even when nothing was focused, since show_it may have released the hand-off.
  push_state(app);
  return std::string(focused ? "true" : "false");
}

}  // namespace ombrel::panel
