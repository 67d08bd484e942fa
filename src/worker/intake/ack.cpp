/*
 * Acknowledges queued picks in batches and reconciles the queue with the server's answer. Each
 * pass of ack_task collects the due ids under the state lock, lets the lock go for the call, then
 * applies the answer to the queue as it stands by then. The watch, the due list and the next
 * wake-up share one test of which entries wait, so the task can't wake for an entry that no pass
 * would send.
 */
#include "worker/intake/ack.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/encoding/utf8.hpp"
#include "core/log/log.hpp"
#include "core/runtime/change_signal.hpp"
#include "core/saturating.hpp"
#include "worker/state/paired_work.hpp"

namespace ombrel::worker {

namespace {

bool waits_for_ack(const QueuedPick& entry) { return !entry.pick.is_handoff() && !entry.acked; }

// Idle times up to 2^64-1 seconds pass the parser, so the addition saturates; an overflow could
// put the due time in the past.
core::MonoTime due_at(const QueuedPick& entry, std::uint64_t idle_seconds) {
  return core::saturating_add(entry.pulled_at, core::seconds_duration(idle_seconds));
}

}  // namespace

std::uint64_t ack_idle_seconds(std::optional<std::string_view> text) {
  if (!text || !core::is_valid_utf8(*text)) return kDefaultAckIdleSeconds;
  std::string_view digits = *text;
  // One plus is dropped: "+90" gives 90, while "++90" fails the digit check and gives 60.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultAckIdleSeconds;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Only digits are left here, so what fails is a value past 64 bits, such as
  // 18446744073709551616.
  if (error != std::errc{} || end != digits.data() + digits.size()) return kDefaultAckIdleSeconds;
  return value;
}

std::uint64_t ack_idle_seconds_from_environment() {
  const char* value = std::getenv(std::string(kAckIdleVariable).c_str());
  return ack_idle_seconds(value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
}

AckInputs ack_inputs(const WorkerState& state) {
  AckInputs inputs;
  for (const QueuedPick& entry : state.jobs.queue) {
    if (!waits_for_ack(entry)) continue;
    ++inputs.waiting;
    inputs.oldest = std::min(inputs.oldest, entry.pulled_at);
  }
  return inputs;
}

std::vector<std::string> picks_due_for_ack(const WorkerState& state, std::uint64_t idle_seconds) {
  const auto now = state.clock->now();
  std::vector<std::string> due;
  for (const QueuedPick& entry : state.jobs.queue) {
    // The bound is inclusive: pulled at 100 s with 60 s idle, an entry is due at exactly 160 s,
    // the moment next_ack_due wakes the task for.
    if (waits_for_ack(entry) && due_at(entry, idle_seconds) <= now) due.push_back(entry.pick.pick_id);
  }
  return due;
}

std::optional<core::MonoTime> next_ack_due(const WorkerState& state, std::uint64_t idle_seconds) {
  std::optional<core::MonoTime> next;
  for (const QueuedPick& entry : state.jobs.queue) {
    if (!waits_for_ack(entry)) continue;
    const auto due = due_at(entry, idle_seconds);
    if (!next || due < *next) next = due;
  }
  return next;
}

void apply_ack(WorkerState& state, const api::AckResponse& answer) {
  for (const auto& id : answer.acked) {
    const auto entry = std::find_if(state.jobs.queue.begin(), state.jobs.queue.end(),
                                    [&](const QueuedPick& queued) { return queued.pick.pick_id == id; });
    // An id may have left the queue during the call; it is skipped.
    if (entry != state.jobs.queue.end()) entry->acked = true;
  }
  std::size_t removed = 0;
  for (const auto& id : answer.unknown) {
    removed += std::erase_if(state.jobs.queue, [&](const QueuedPick& queued) {
      return queued.pick.pick_id == id && !queued.pick.is_handoff();
    });
  }
  if (removed > 0) log::info(log::target::kWorker, "{} picks were reclaimed by the server", removed);
}

void ack_task(core::Guarded<WorkerState>& state, const std::stop_token& stop) {
  // The reference outlives the read lock, so the state's clock must stay in place while the task
  // runs.
  const core::Clock& clock = *state.read()->clock;
  const auto waiting = state.watch(ack_inputs);
  if (!clock.sleep_for(kAckPass, stop)) return;
  core::repeat_on_changes(waiting.changes(), clock, stop, kAckPass, [&] {
    const std::uint64_t idle = ack_idle_seconds_from_environment();
    std::vector<std::string> due;
    std::optional<PairedWork> work;
    {
      const auto view = state.read();
      due = picks_due_for_ack(*view, idle);
      if (due.empty()) {
        const auto next = next_ack_due(*view, idle);
        return next ? core::NextPass::on_change_or(*next) : core::NextPass::on_change();
      }
      // Begun under the same lock that gave the ids, so they go out for the pairing they were
      // queued in.
      work.emplace(PairedWork::begin(state, *view, "ack", stop));
    }
    const auto answer = api::ack_picks(work->client(), std::move(due));
    if (stop.stop_requested()) return core::NextPass::end();
    if (answer) {
      work->apply([&](WorkerState& s) { apply_ack(s, *answer); });
    } else {
      log::warn(log::target::kWorker, "ack failed: {}", answer.error().code_text());
    }
    // After a failure too: the entries are still unacknowledged, so the next pass sends them
    // again.
    return core::NextPass::soon();
  });
}

}  // namespace ombrel::worker
