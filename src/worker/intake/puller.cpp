/*
 * Pulls picks and account news from the backend in a loop and folds each answer into the worker
 * state. A round snapshots the pairing and the free room under one read lock, pulls without a
 * lock, then either applies the answer through the pairing's gate or records the failure and
 * waits. Transfers, workshops and lockbox work are only started here; marks set in the state under
 * the same lock keep a later answer from starting them twice. Wake-ups are not lost because a
 * signal's generation is read before the state it guards.
 */
#include "worker/intake/puller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "api/queue.hpp"
#include "config/resume_kit_file.hpp"
#include "core/log/log.hpp"
#include "core/saturating.hpp"
#include "core/time/local_clock_text.hpp"
#include "core/time/rfc3339.hpp"
#include "worker/files/files.hpp"
#include "worker/intake/outage.hpp"
#include "worker/intake/outside_ids.hpp"
#include "worker/intake/token_recheck.hpp"
#include "worker/notices/notice.hpp"
#include "worker/resumes/kit.hpp"
#include "worker/state/pairing_memory.hpp"

namespace ombrel::worker {

namespace {

constexpr std::string_view kRateLimited = "E_RATE_LIMIT";

// Whole seconds from `since` to `now` on the monotonic clock; 0 when `since` lies ahead.
std::int64_t whole_seconds(core::MonoTime since, core::MonoTime now) {
  if (now <= since) return 0;
  // Rounds down: 59.9 s gives 59, so a 60 s threshold is met only after 60 full seconds.
  return std::chrono::duration_cast<std::chrono::seconds>(core::saturating_difference(now, since)).count();
}

std::int64_t whole_milliseconds(core::MonoTime since, core::MonoTime now) {
  if (now <= since) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(core::saturating_difference(now, since))
      .count();
}

std::int64_t unix_seconds(core::WallTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// Breaks the run of server failures, so the next one counts its 60 s from zero.
void clear_hiccup(WorkerState& state) {
  state.intake.server_hiccup_since.reset();
  state.intake.server_hiccup_since_utc.reset();
}

// ---- success steps ----

// True when a hiccup was under way.
bool end_hiccup(WorkerState& state) {
  // Both marks are taken before the early return, so none outlives the run. The monotonic one
  // measures the length; the wall-clock one only supplies the start time for the notice text.
  const bool monotonic_mark = std::exchange(state.intake.server_hiccup_since, std::nullopt).has_value();
  const auto started = std::exchange(state.intake.server_hiccup_since_utc, std::nullopt);
  if (!started) return monotonic_mark;
  const auto now = state.clock->wall_now();
  bool changed = false;
  for (Notice& notice : state.notices) {
    if (notice.kind != NoticeKind::ServerHiccup || notice.resolved_at) continue;
    notice.title = fmt::format("Ombrel's server had a moment from {} to {}.", local_clock_text(*started),
                               local_clock_text(now));
    notice.detail = "Jobs picked up again on their own.";
    notice.resolved_at = now;
    changed = true;
  }
  // A short hiccup that never reached a notice writes nothing to disk.
  if (changed) persist_notices(state);
  return true;
}

// True when the answer carried a kit, which may have changed the state.
bool take_kit(WorkerState& state, api::PullResponse& answer) {
  // A kit sent on its own wins over the lists carried by the picks, and an empty one is still
  // applied.
  if (answer.resume_kit) {
    keep_usable_renditions(*answer.resume_kit);
    apply_resume_kit(state, *answer.resume_kit);
    return true;
  }
  // Without a kit of its own, the answer's first pick supplies it. An answer without picks says
  // nothing about the kit, so the stored one stays.
  if (answer.picks.empty()) return false;
  std::vector<records::ResumeRendition> carried = answer.picks.front().resume_renditions;
  keep_usable_renditions(carried);
  // Compared after the filter: otherwise a row that is dropped on each pull would look like a
  // change and rewrite the file each time.
  if (same_resume_kit(carried, state.resumes.kit)) return false;
  state.resumes.kit = std::move(carried);
  config::save_resume_kit(state.resumes.kit, state.data_dir);
  return true;
}

// Each résumé file's SHA-256 to its path. Files are taken in byte order of their names and the first with
// a digest wins, as a lookup by digest would find it; a file whose time and size are unchanged is not
// hashed again (the state's hash cache), so an unchanged folder costs a listing and a few stats.
std::unordered_map<std::string, std::filesystem::path> resume_files_by_digest(const WorkerState& state) {
  std::unordered_map<std::string, std::filesystem::path> by_digest;
  std::error_code ec;
  std::filesystem::directory_iterator listing(state.data_dir / kResumesFolder, ec);
  // A folder that can't be listed counts as empty: no failed upload is retried then, and the kit's
  // rows all look missing from disk.
  if (ec) return by_digest;
  std::vector<std::filesystem::path> files;
  for (const auto& path : list_files(std::move(listing))) files.push_back(path);
  // Directory order is unspecified, so without the sort two files with the same content could
  // trade places between pulls.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename().native() < b.filename().native(); });
  for (auto& path : files) {
    if (auto digest = cached_resume_digest(*state.resumes.hash_cache, path))
      by_digest.try_emplace(std::move(*digest), std::move(path));
  }
  return by_digest;
}

const records::ResumeRendition* kit_row(const std::vector<records::ResumeRendition>& kit,
                                        std::string_view id) {
  const auto found = std::find_if(kit.begin(), kit.end(), [&](const auto& row) { return row.id == id; });
  return found == kit.end() ? nullptr : &*found;
}

// True when it forgot a failed upload or started a transfer.
bool start_transfers(WorkerState& state, const PairedWork& work, const SideTaskStarter& start) {
  // The row pointers collected below point into this copy, so it must stay unchanged until the
  // last job is built.
  const std::vector<records::ResumeRendition> kit = state.resumes.kit;
  const auto on_disk = resume_files_by_digest(state);
  const auto file_of = [&](const records::ResumeRendition& row) -> const std::filesystem::path* {
    const auto found = on_disk.find(row.sha256);
    return found == on_disk.end() ? nullptr : &found->second;
  };

  std::vector<std::string> uploads;
  // A failed upload is tried again once its row is in the kit and its file is on disk. If only the
  // file is missing, the id stays remembered for a later pull.
  for (const auto& id : state.resumes.failed_uploads) {
    const auto* row = kit_row(kit, id);
    if (row != nullptr && file_of(*row) != nullptr) uploads.push_back(id);
  }
  std::sort(uploads.begin(), uploads.end());

  std::vector<const records::ResumeRendition*> downloads;
  for (const auto& row : kit) {
    if (file_of(row) != nullptr) continue;
    const auto failed = state.resumes.failed_downloads.find(row.id);
    // A failed download is remembered with its digest. If it failed for digest A and the row still
    // says A, it is skipped; once the row says B, the content is new and it is tried again.
    if (failed != state.resumes.failed_downloads.end() && failed->second == row.sha256) continue;
    downloads.push_back(&row);
  }

  const bool forgot = std::erase_if(state.resumes.failed_uploads,
                                    [&](const std::string& id) { return kit_row(kit, id) == nullptr; }) > 0;

  std::vector<ResumeUploadJob> upload_jobs;
  for (const auto& id : uploads) {
    const auto* row = kit_row(kit, id);
    const auto* file = row == nullptr ? nullptr : file_of(*row);
    if (file == nullptr) continue;
    // The insert claims the id. A transfer already under way, in either direction, makes it fail,
    // and the row is passed over this time.
    if (state.resumes.transfers.insert(id).second) upload_jobs.push_back({id, *file, row->format});
  }
  // Moving the jobs out leaves the vector's length as it was, so the empty() tests in the return
  // still tell whether something was started.
  for (auto& job : upload_jobs) start.save_resume(work, std::move(job));

  std::vector<records::ResumeRendition> download_jobs;
  for (const auto* row : downloads) {
    if (state.resumes.transfers.insert(row->id).second) download_jobs.push_back(*row);
  }
  for (auto& job : download_jobs) start.sync_resume(work, std::move(job));
  return forgot || !upload_jobs.empty() || !download_jobs.empty();
}

// True when it forgot a hand-off.
bool prune_handoff_memory(WorkerState& state, core::MonoTime now) {
  const auto forgotten = std::erase_if(state.handoff.released_at, [&](const auto& entry) {
    const auto& [pick_id, ended] = entry;
    // A hand-off that ended 119 s ago is kept and one of 120 s may go, unless an open entry still
    // names its pick. An end time ahead of `now` is kept too.
    if (ended > now || whole_seconds(ended, now) < kHandoffReturnAfter.count()) return false;
    return std::none_of(state.handoff.entries.begin(), state.handoff.entries.end(),
                        [&](const HandoffEntry& open) { return open.pick_id == pick_id; });
  });
  return forgotten > 0;
}

// Appends the picks that pass the drop rules; true when a hand-off pick was queued.
bool queue_picks(WorkerState& state, std::vector<records::PullPick>& picks, bool full, core::MonoTime now) {
  // Holds views of the ids stored in the queue, not copies, so they are valid only while the
  // queued elements stay where they are.
  std::unordered_set<std::string_view> queued;
  queued.reserve(state.jobs.queue.size() + picks.size());
  for (const QueuedPick& entry : state.jobs.queue) queued.insert(entry.pick.pick_id);
  const auto open_handoff = [&](const std::string& pick_id) {
    return std::any_of(state.handoff.entries.begin(), state.handoff.entries.end(),
                       [&](const HandoffEntry& open) { return open.pick_id == pick_id; }) ||
           state.handoff.released_at.contains(pick_id);
  };

  bool handoff_queued = false;
  for (auto& pick : picks) {
    if (!admit_pick(pick)) continue;
    const bool handoff = pick.is_handoff();
    // `full` is the room that was sent with the pull, not the room now. A hand-off passes even
    // then.
    if (full && !handoff) continue;
    // The set grows as picks are appended, so a pick that occurs twice in one answer is queued
    // once.
    if (queued.contains(pick.pick_id) || state.jobs.held.contains(pick.pick_id)) continue;
    if (handoff && open_handoff(pick.pick_id)) continue;
    // Read before the pick is moved away. The last pick actually queued decides the mode; skipped
    // picks have no say.
    state.run.auto_mode = pick.auto_mode;
    state.jobs.queue.push_back(QueuedPick{std::move(pick), now, false});
    // The view must come from the stored pick, since `pick` has just been moved from.
    queued.insert(state.jobs.queue.back().pick.pick_id);
    handoff_queued = handoff_queued || handoff;
  }
  return handoff_queued;
}

void note_handoff_pulled(WorkerState& state, const SentPull& sent, core::MonoTime now) {
  state.handoff.wake->notify();
  // Taken even when too old to report, so one request from the panel is never credited to a second
  // hand-off.
  const auto asked = std::exchange(state.handoff.asked_at, std::nullopt);
  std::string line = fmt::format("hand-off pulled: the pull took {} ms (wait {} s, capacity {})",
                                 whole_milliseconds(sent.sent_at, now), sent.max_wait_seconds, sent.capacity);
  // A request made 3.2 s earlier adds "3200 ms after the panel asked"; one from 120 s or more ago,
  // or ahead of `now`, is left out.
  if (asked && whole_seconds(*asked, now) < kHandoffReturnAfter.count() && *asked <= now) {
    line += fmt::format(", {} ms after the panel asked", whole_milliseconds(*asked, now));
  }
  log::info(log::target::kWorker, "{}", line);
}

void start_workshops(WorkerState& state, const PairedWork& work, const std::vector<api::WorkshopTask>& tasks,
                     const SideTaskStarter& start, const WorkshopScripts& scripts) {
  for (const auto& task : tasks) {
    if (!admit_workshop_task(task)) continue;
    // The insert marks the task as in flight before it starts; an id already marked is skipped, so
    // a task handed out again does not run twice at once.
    if (!state.resumes.workshop_in_flight.insert(api::workshop_id(task)).second) continue;
    start.workshop(work, scripts, task);
  }
}

// ---- failure steps ----

void hiccup_step(WorkerState& state) {
  const auto now = state.clock->now();
  if (!state.intake.server_hiccup_since) state.intake.server_hiccup_since = now;
  if (!state.intake.server_hiccup_since_utc) state.intake.server_hiccup_since_utc = state.clock->wall_now();
  // With failures at 0, 20, 40 and 60 s, the first three return here and the fourth goes on to the
  // notice.
  if (whole_seconds(*state.intake.server_hiccup_since, now) < kHiccupNoticeAfter.count()) return;
  // Declined while an unresolved hiccup notice without a job-site host is younger than 600 s.
  add_notice(state, {.kind = NoticeKind::ServerHiccup,
                     .severity = NoticeSeverity::Info,
                     .title = "Ombrel's server is having a moment",
                     .detail = "Jobs pick up again on their own. Nothing you need to do."});
}

}  // namespace

// With max_holds 8 the bound is 5; two queued, one held and one refill leave room for 1. With
// max_holds 3 the same load gives 0, because the subtraction is skipped where it would wrap
// around.
std::uint32_t pull_capacity(const WorkerState& state) {
  const std::uint64_t bound = std::min<std::uint64_t>(state.config.max_holds, kMaxPullCapacity);
  const std::uint64_t taken = core::saturating_add<std::uint64_t>(
      core::saturating_add<std::uint64_t>(state.jobs.queue.size(), state.jobs.held.size()),
      state.jobs.refills.size());
  return taken >= bound ? 0 : static_cast<std::uint32_t>(bound - taken);
}

bool apply_pull(WorkerState& state, const PairedWork& work, api::PullResponse answer, const SentPull& sent,
                PullerMemory& memory, const SideTaskStarter& start, const WorkshopScripts& scripts) {
  bool changed = std::exchange(state.run.offline, false);
  // In these lines the step stands left of `|| changed` on purpose: on the right, the short
  // circuit would skip it as soon as something had changed.
  changed = std::exchange(state.run.last_error_code, std::nullopt).has_value() || changed;
  // Must be read before the next call, which resets it.
  changed = state.intake.outage_since.has_value() || changed;
  network_outage_end(state);
  changed = end_hiccup(state) || changed;
  changed = !std::exchange(state.intake.first_pull_done, true) || changed;
  const ClockOffset offset_before = state.run.clock_offset;
  set_clock_offset(state.run.clock_offset, *state.clock, answer.server_now);
  changed = moved_a_second(offset_before, state.run.clock_offset) || changed;
  const bool needed = answer.resume_needed.value_or(false);
  changed = std::exchange(state.resumes.needed, needed) != needed || changed;
  changed = take_kit(state, answer) || changed;
  // Follows the kit step, so transfers are worked out from the kit this answer brought.
  changed = start_transfers(state, work, start) || changed;

  const auto now = state.clock->now();
  // Runs before the picks are queued, so a hand-off that ended long enough ago can return with
  // this very answer.
  changed = prune_handoff_memory(state, now) || changed;
  // Picks and tasks count as a change even if the steps below drop them all.
  changed = changed || !answer.picks.empty() || !answer.tasks.empty();
  if (queue_picks(state, answer.picks, sent.full(), now)) note_handoff_pulled(state, sent, now);
  start_workshops(state, work, answer.tasks, start, scripts);

  const std::int64_t unix_now = unix_seconds(state.clock->wall_now());
  // Widened so the sum can't overflow. The memory starts at 0, so the first applied answer prunes;
  // after a prune at 10000 the next is due at 13600.
  if (core::widen(unix_now) >= core::widen(memory.last_prune_unix) + kLockboxPrevPruneSeconds) {
    memory.last_prune_unix = unix_now;
    start.prune_lockbox_prev(unix_now);
  }
  if (answer.lockbox_pending > 0 && !state.intake.lockbox_pull_running) {
    // Set before the start and under the same lock, so the next answer finds the pull running and
    // does not start another.
    state.intake.lockbox_pull_running = true;
    start.lockbox_pull(work);
    changed = true;
  }
  const auto& config = state.config;
  // Due when this device has an id and the recorded lock key belongs to another device or to none.
  if (config.device_id && config.lockbox_key_device_id != config.device_id &&
      !state.intake.lock_key_task_running) {
    state.intake.lock_key_task_running = true;
    start.lock_key(work);
    changed = true;
  }
  return changed;
}

// The order of the tests matters: the token and rate-limit codes have their own handling and would
// otherwise fall into the general branch for coded refusals. Writes to the state go through
// `work.apply`, so a failure of an ended pairing leaves no trace.
core::Duration after_failed_pull(const PairedWork& work, const api::ApiError& error) {
  using Kind = api::ApiError::Kind;
  if (error.is_coded() && error.code() == api::kDeviceTokenInvalid) {
    reverify_device_token(work, "worker-queue");
    return kPullErrorWait;
  }
  if (error.kind() == Kind::Unreachable) {
    // No answer at all says nothing about the server's health, so it counts towards the outage and
    // ends the hiccup run.
    work.apply([](WorkerState& s) {
      s.run.offline = true;
      clear_hiccup(s);
      network_outage_start(s);
    });
    return kPullErrorWait;
  }
  if (error.code() == kRateLimited) {
    log::debug(log::target::kWorker, "pull lease busy");
    const auto early = work.apply([](WorkerState& s) {
      clear_hiccup(s);
      return whole_seconds(s.run.started_at, s.clock->now()) < kBusyLeaseWindow.count();
    });
    // `early` is empty when the gate refused the work, and then the long wait applies. Otherwise a
    // worker started 10 s ago waits 2 s, and one started 40 s ago waits 20 s.
    return early.value_or(false) ? core::Duration(kBusyLeaseWait) : core::Duration(kPullErrorWait);
  }
  // The server understood the request and refused it, so the code is kept for the state but no
  // hiccup is counted.
  if (error.is_coded() && error.status() < 500 && error.code() != api::kInternal) {
    work.apply([&](WorkerState& s) {
      s.run.last_error_code = error.code();
      clear_hiccup(s);
    });
    return kPullErrorWait;
  }
  // What is left is a failure on the server's side: a status of 500 or more, the internal code, or
  // an answer without a code.
  const std::string code = error.code_text();
  work.apply([&](WorkerState& s) {
    log::warn(log::target::kWorker,
              "pull failed ({}); an assignment from it is never acked and goes back to the queue when its "
              "lease runs out",
              code);
    s.run.last_error_code = code;
    hiccup_step(s);
  });
  return kPullErrorWait;
}

bool error_wait(core::Guarded<WorkerState>& state, const core::Clock& clock, core::Duration wait,
                const std::stop_token& stop) {
  // Fixed once, so wake-ups that turn out to mean nothing don't lengthen the wait.
  const auto deadline = clock.deadline_after(wait);
  // Only the panel sets the flag and only the puller clears it.
  const auto asked = state.watch([](const WorkerState& s) { return s.intake.pull_now; });
  while (true) {
    // Read before the flag: a `pull_now` set between the check and the wait has already moved the
    // generation on, so the wait returns at once.
    const auto seen = asked.changes().generation();
    if (state.read()->intake.pull_now) {
      // The condition's read guard is gone by this line, so the write lock can be taken without
      // blocking on itself.
      state.lock()->intake.pull_now = false;
      return true;
    }
    switch (asked.changes().wait_until(clock, deadline, seen, stop)) {
      case core::ChangeSignal::Wake::Stopped:
        return false;
      case core::ChangeSignal::Wake::DeadlinePassed:
        return true;
      case core::ChangeSignal::Wake::Changed:
        // Leaves only the switch; the loop checks the flag again against the same deadline.
        break;
    }
  }
}

void queue_puller(core::Guarded<WorkerState>& state, const SideTaskStarter& start,
                  const WorkshopScripts& scripts, const std::stop_token& stop, core::TimerWins timer_wins) {
  const core::Clock& clock = *state.read()->clock;
  PullerMemory memory;
  PairingMemory<PairingPulls> pairing_pulls;
  // Unpaired or paused, nothing but a change of either lets the puller pull.
  const auto may_pull = state.watch(
      [](const WorkerState& s) { return !s.run.paused && static_cast<bool>(s.api.device_token()); });
  while (!stop.stop_requested()) {
    // Taken before the snapshot, so a pairing or resume that arrives after it still ends the idle
    // wait.
    const auto seen = may_pull.changes().generation();
    std::optional<PairedWork> work;
    std::uint32_t capacity = 0;
    bool idle = false;
    std::shared_ptr<core::WakeSignal> wake;
    {
      // One guard covers the whole snapshot, so the room, the pause flag and the pairing belong to
      // the same moment. It is released before the pull.
      const auto guard = state.read();
      work.emplace(PairedWork::begin(state, *guard, "worker-queue", stop));
      capacity = pull_capacity(*guard);
      idle = guard->run.paused || !work->paired();
      wake = guard->intake.puller_wake;
    }
    if (idle) {
      if (may_pull.changes().wait_until(clock, core::kNoDeadline, seen, stop) ==
          core::ChangeSignal::Wake::Stopped) {
        return;
      }
      continue;
    }

    PairingPulls& pulls = pairing_pulls.of(*work);
    SentPull sent{(pulls.first_pull || pulls.woken) ? 0 : kLongPollSeconds, capacity, clock.now()};
    // Used up by this pull even if it fails, whereas `first_pull` stays set until an answer is
    // applied.
    pulls.woken = false;
    // The work's stop ends the pull, and every wait after it, when the task stops or the pairing ends:
    // the next look finds the worker as it is then, and a pairing that follows pulls at once.
    const std::stop_token& pulling = work->client().stop;
    auto answer = api::pull_queue(work->client(), sent.max_wait_seconds, sent.capacity);
    if (stop.stop_requested()) return;
    if (!answer) {
      // The pairing ended during the call: its failure is neither recorded nor waited out.
      if (!work->holds()) continue;
      // The result can be ignored, because the loop's own condition tells a stopped task from an
      // ended pairing.
      error_wait(state, clock, after_failed_pull(*work, answer.error()), pulling);
      continue;
    }
    const bool applied = work->update([&](WorkerState& s) {
      pulls.first_pull = false;
      return apply_pull(s, *work, std::move(*answer), sent, memory, start, scripts);
    });
    if (!applied) continue;
    // Keeps a worker without room from asking again at once after each quick answer. A wake-up
    // during the pause makes the next pull ask for no wait, so a requested hand-off is fetched
    // promptly.
    if (sent.full()) pulls.woken = core::sleep_or_wake(clock, kFullPause, *wake, timer_wins, pulling);
  }
}

}  // namespace ombrel::worker
