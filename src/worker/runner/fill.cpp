/*
 * Turns one pick into one engine run, with fill_and_report as the path the rest hangs on: take a
 * slot, find a résumé, look up the account, show the job, call the engine, clear up, route the
 * answer. Once take_slot has succeeded, each early exit has to free that slot, and a run that
 * reaches the engine passes it on to route_outcome. The worker state is shared with other tasks,
 * so it is locked in short sections, and the run's pairing is checked again in those that count a
 * missing résumé or show the job. A stop or a lack of slots leaves the pick queued, while a
 * missing résumé or an unreadable account parks it.
 */
#include "worker/runner/fill.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "api/state_records.hpp"
#include "core/log/log.hpp"
#include "portal/host.hpp"
#include "portal/sign_in.hpp"
#include "portal/workday_account.hpp"
#include "records/outside_id.hpp"
#include "sidecar/call.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/resume_paths.hpp"
#include "sidecar/spawn.hpp"
#include "worker/files/files.hpp"
#include "worker/notices/notice.hpp"
#include "worker/resumes/staging.hpp"
#include "worker/runner/park.hpp"
#include "worker/runner/routing.hpp"
#include "worker/runner/run_helpers.hpp"
#include "worker/runner/shots.hpp"
#include "worker/runner/today.hpp"

namespace ombrel::worker {
namespace {

// Given as the detail of the account-wall park when the saved account could not be read.
constexpr std::string_view kPortalLocked = "portal_locked";

// Takes a free slot for the pick and tags it, starting its engine when it has none. Nothing when no slot
// is free or its engine would not start.
std::optional<std::size_t> take_slot(const RunnerEnv& env, const records::PullPick& pick) {
  // One pool lock covers choosing, starting and tagging, so no other task can take the slot in
  // between.
  auto locked = env.pool->lock();
  const auto slot = locked.choose_slot(pick.is_handoff());
  if (!slot) return std::nullopt;
  if (locked.slot(*slot).process() == nullptr) {
    if (auto started = sidecar::spawn_slot(locked, *slot); !started) {
      log::error(log::target::kSidecar, "could not start sidecar slot {}: {}", *slot, started.error());
      // The slot has not been tagged yet, so there is nothing to undo here.
      return std::nullopt;
    }
  }
  locked.tag_slot(*slot, pick.pick_id);
  return slot;
}

sidecar::ResumePaths choose_resume(const RunnerEnv& env, const records::PullPick& pick) {
  const auto resumes = env.data_dir() / "resumes";
  // Files are looked up by content hash, with the rendition's name passed along. Nothing is cached
  // between calls, so calling choose_resume again after a transfer sees the files that have
  // arrived since.
  const sidecar::FindResume find = [&](const records::ResumeRendition& rendition) {
    return find_resume_by_sha256(resumes, rendition.sha256, rendition.name);
  };
  return sidecar::pick_resume_paths(pick.resume_renditions, find, resume_stager(env.data_dir()));
}

// Waits, at most kResumeTransferWait, while a transfer of one of the pick's renditions runs; every write
// to the worker state wakes the wait to look again. False when the calling task was stopped meanwhile.
bool wait_for_resume_transfers(const RunnerEnv& env, const records::PullPick& pick) {
  if (pick.resume_renditions.empty()) return true;
  auto& state = env.guarded();
  const auto deadline = env.clock().deadline_after(kResumeTransferWait);
  while (true) {
    // The generation is read before the state. A transfer that ends between the check below and
    // the wait has then already moved the generation past this value, and the wait returns at once
    // instead of sleeping until the deadline.
    const auto seen = state.changes().generation();
    {
      const auto view = state.read();
      const bool running = std::any_of(pick.resume_renditions.begin(), pick.resume_renditions.end(),
                                       [&](const records::ResumeRendition& rendition) {
                                         return view->resumes.transfers.contains(rendition.id);
                                       });
      // True means "look again", not "the file is here": it is returned when no transfer is
      // running and also when the deadline has passed. The caller has to choose the résumé anew
      // and handle finding none.
      if (!running || env.clock().now() >= deadline) return true;
    }
    // The view above ended with its block, so writers can get in while this waits. A wake for an
    // unrelated write just goes round the loop again, against the same deadline.
    if (state.changes().wait_until(env.clock(), deadline, seen, env.stop) ==
        core::ChangeSignal::Wake::Stopped) {
      return false;
    }
  }
}

std::string missing_resume_reason(const records::PullPick& pick) {
  // The most specific reason wins: a chosen rendition is named, then renditions that exist but are
  // not on this device, and last an account with none at all.
  for (const auto& rendition : pick.resume_renditions) {
    if (rendition.chosen) return fmt::format("Your pick, {}, is not on this computer yet", rendition.name);
  }
  if (!pick.resume_renditions.empty()) return "no resume on this account resolved on this device";
  return "no resume on file for this account";
}

// Counts a fill without a résumé; the breaker trips (warning and notice) on the second in a row. A run
// of an ended pairing counts for nothing.
void count_missing_resume(const RunnerEnv& env) {
  std::uint32_t streak = 0;
  {
    auto state = env.state->lock();
    if (!env.in_run_pairing(*state)) return;
    streak = ++state->jobs.resume_breaker;
    // Compared for equality so that a streak gives one notice. With a trip value of 2, the second
    // miss in a row posts it, a third makes the streak 3 and stays quiet, and a résumé found
    // resets the count to 0 in fill_and_report.
    if (streak == kResumeBreakerTrip) {
      add_notice(*state,
                 {.kind = NoticeKind::CircuitBreakerTripped,
                  .severity = NoticeSeverity::NeedsYou,
                  .title = "Stopped to wait for a resume",
                  .detail = "A few jobs in a row had no resume to use. Add one to keep the worker going."});
    }
  }
  // Logged from the copied count, after the state lock has been let go.
  if (streak == kResumeBreakerTrip) {
    log::warn(
        log::target::kWorker,
        "resume_missing circuit breaker tripped after {} consecutive parks; pausing new job claims until a "
        "resume file appears on this device",
        kResumeBreakerTrip);
  }
}

// A park needs no engine, so the slot goes back first and other picks can use it while the park is
// carried out.
std::expected<void, std::string> park_without_slot(const RunnerEnv& env, std::size_t slot,
                                                   const ParkRequest& request) {
  free_slot(env.pool, slot);
  return park_pick(env, request);
}

// The saved account of the posting's site, read on the blocking pool.
portal::WorkdayAccount find_account(const RunnerEnv& env, const records::PullPick& pick) {
  if (!portal::is_workday(pick.job.ats)) return {};
  const auto host = portal::normalize_host(pick.job.url);
  if (!env.portal) return {};
  // The values are captured by copy because the read may run on another thread, away from the pick
  // and the environment.
  auto read = [portal = *env.portal, url = pick.job.url, ats = pick.job.ats] {
    return portal::workday_credentials(portal, url, ats);
  };
  // Without a blocking pool the read runs right here on the calling task.
  if (env.blocking == nullptr) return read();
  auto answer = env.blocking->run(std::move(read)).receive();
  if (answer) return std::move(*answer);
  // The pool gave no answer, so it is unknown whether an account is saved. With a usable host this
  // is reported as unreadable, which makes fill_and_report park the pick rather than run it
  // without its login.
  portal::WorkdayAccount failed;
  if (host) {
    failed.kind = portal::WorkdayAccount::Kind::Unreadable;
    failed.host = host;
  }
  return failed;
}

// What the engine is given of the run's pairing and the account's settings.
struct RunContext {
  std::optional<sidecar::SidecarLlm> llm;
  std::int64_t hold_seconds = kDefaultHoldSeconds;
};

// Shows the run as the current job and takes the engine's context from the run's pairing, in one
// section; nothing when that pairing has ended (nothing is shown then).
std::optional<RunContext> show_current_job(const RunnerEnv& env, const records::PullPick& pick) {
  auto state = env.state->lock();
  if (!env.in_run_pairing(*state)) return std::nullopt;
  // The context is copied out under the lock, so the engine run can use it after the section ends
  // even if the pairing changes meanwhile.
  RunContext context{copy_engine_context(env.client(*state)), hold_window_seconds(*state, pick.job.ats)};
  // A hand-off has a card of its own and leaves the current-job card and the run stage alone.
  // finish_run makes the same split when it clears them, so the two have to change together.
  if (pick.is_handoff()) {
    state->handoff.fill = HandoffFill{pick.pick_id, pick.job.title, opening_status(), 0};
  } else {
    state->run.stage = WorkStage::Filling;
    state->card.heading = pick.job.company;
    state->card.line = opening_status();
    state->card.progress = 0;
    state->card.is_handoff = false;
    state->card.handoff_name = pick.job.title;
    state->card.pick_id = pick.pick_id;
  }
  state->handoff.waiting_for_browser.erase(pick.pick_id);
  return context;
}

// Shows one progress event, when the worker-state lock is free at once.
void show_progress(const RunnerEnv& env, const records::PullPick& pick, const sidecar::Event& event) {
  const std::uint32_t step = event.step.value_or(0);
  const std::uint32_t of = event.of.value_or(0);
  std::string line = fmt::format("step {} of {}, {}", step, of, event.label.value_or(""));
  // Step 3 of 4 gives 0.75. An event without a total counts as 0 steps and shows no progress
  // instead of dividing by zero.
  const float fraction = of == 0 ? 0.0F : static_cast<float>(step) / static_cast<float>(of);
  // This runs inside the engine call, so it does not wait for the lock. A skipped event costs one
  // display update, and the next one writes the whole line and fraction again.
  auto state = env.state->try_lock();
  if (!state) return;
  if (pick.is_handoff()) {
    // The card may already be gone, in which case the event is dropped and no new card is made.
    if (auto& card = (*state)->handoff.fill) {
      card->line = std::move(line);
      card->progress = fraction;
    }
  } else {
    (*state)->card.line = std::move(line);
    (*state)->card.progress = fraction;
  }
}

// Sends the hold command and folds three kinds of failure into the error text of the answer: a
// slot that is gone, a failed call, and a reply that cannot be read as an outcome. The caller
// clears up and routes in the same way for each of them.
RunAnswer run_engine(const RunnerEnv& env, const records::PullPick& pick, std::size_t slot,
                     const portal::WorkdayAccount& account, const std::optional<sidecar::SidecarLlm>& llm,
                     std::int64_t hold_seconds, const sidecar::ResumePaths& resume) {
  auto loan = sidecar::acquire_slot(env.pool, slot);
  if (!loan) return std::unexpected(fmt::format("sidecar slot {} is gone", slot));
  // Lives until the function returns, so the host counts as being signed in to for the whole
  // engine call. It stays empty when there is no login.
  std::optional<portal::SigningIn> signing_in;
  if (account.login) signing_in.emplace(account.login->host);

  sidecar::SidecarRequest request;
  request.job = sidecar_job(pick);
  if (const auto shots = run_shots_dir(env.data_dir(), pick.pick_id)) request.shots_dir = shots->string();
  request.profile_dir = loan->process().profile_dir().string();
  request.cdp_port = loan->process().cdp_port();
  if (resume.resume_path) request.resume_path = resume.resume_path->string();
  if (resume.resume_pdf_path) request.resume_pdf_path = resume.resume_pdf_path->string();
  request.hold_seconds = hold_seconds;
  // Copied, not moved: the caller still hands the same context on to the routing after the run.
  request.llm = llm;
  request.identity = pick.identity;
  request.bank_by_key = std::map<std::string, std::string>(pick.bank_by_key.begin(), pick.bank_by_key.end());
  request.auto_mode = pick.auto_mode;
  if (account.login) request.portal = *account.login;

  auto value =
      sidecar::call(loan->process(), sidecar::command::kHold, std::move(request), sidecar::budget::kHold,
                    [&](const sidecar::Event& event) { show_progress(env, pick, event); });
  RunAnswer answer = std::unexpected(std::string());
  if (!value) {
    answer = std::unexpected(std::move(value.error().message));
  } else if (auto outcome = sidecar::read_run_outcome(*value)) {
    answer = std::move(*outcome);
  } else {
    answer = std::unexpected(outcome.error().text());
  }
  // A sign-in result is recorded only from an outcome that could be read; a failed call says
  // nothing about the account.
  if (answer && env.portal) {
    portal::record_sign_in(*env.portal, pick.job.url, answer->portal_status);
  }
  sidecar::give_back(*loan);
  return answer;
}

}  // namespace

void finish_run(WorkerState& state, const records::PullPick& pick, core::MonoTime now) {
  // Found before the erase below, since the notice needs the entry's pulled_at and the iterator
  // would not survive the removal.
  const auto queued =
      std::find_if(state.jobs.queue.begin(), state.jobs.queue.end(),
                   [&](const QueuedPick& entry) { return entry.pick.pick_id == pick.pick_id; });
  // A pick still queued is of the pairing in force (unpairing empties the queue).
  if (pick.is_handoff() && queued != state.jobs.queue.end() && now > queued->pulled_at &&
      std::chrono::floor<std::chrono::seconds>(now - queued->pulled_at) > kHandoffLateAfter) {
    add_notice(state,
               {.kind = NoticeKind::HandoffOpenedLate,
                .severity = NoticeSeverity::Info,
                .title = fmt::format("Opening {} you asked for earlier.", pick.job.title),
                .detail = fmt::format("It was waiting on this computer for a while. ({})", pick.job.company),
                .link = NoticeLink{pick.pick_id},
                .names = {pick.job.title, pick.job.company}});
  }
  std::erase_if(state.jobs.queue,
                [&](const QueuedPick& entry) { return entry.pick.pick_id == pick.pick_id; });
  state.handoff.waiting_for_browser.erase(pick.pick_id);
  if (pick.is_handoff()) {
    state.handoff.fill.reset();
    // Stamped for hand-offs alone, in the same section that removes their card.
    stamp_pick_time(state.handoff.released_at, pick.pick_id, now);
  } else {
    state.card.pick_id.reset();
    clear_current_job(state);
  }
}

std::string opening_status() { return "opening the posting"; }

std::optional<sidecar::SidecarLlm> copy_engine_context(const api::ApiClient& client) {
  if (!client.anon_key || !client.device_token()) return std::nullopt;
  return sidecar::SidecarLlm(client.base, *client.anon_key, std::string(*client.device_token()));
}

std::int64_t hold_window_seconds(const WorkerState& state, const std::string& ats) {
  const auto* window = api::site_hold_window(state.intake.ats_hold_windows, ats);
  if (window == nullptr || window->window_seconds <= 0) return kDefaultHoldSeconds;
  return window->window_seconds;
}

sidecar::SidecarJob sidecar_job(const records::PullPick& pick) {
  return {pick.job.company,    pick.job.title, pick.job.url, pick.job.ats,
          pick.approved_texts, pick.link_bank, pick.mode};
}

FillReport fill_and_report(const RunnerEnv& task, const records::PullPick& pick,
                           const std::optional<RefillEntry>& refill) {
  // A caller that took the pick in a section of its own pinned the run's pairing there.
  const RunnerEnv env = task.run_pairing ? task : task.for_run(*task.state->read());
  // Checked before a slot is taken, so this exit has nothing to free. The id goes on to name the
  // folder for the run's shots.
  if (!records::usable_as_folder_name(pick.pick_id)) {
    log::warn(log::target::kWorker, "pick {} has an id that cannot name a folder; dropped",
              records::id_for_log(pick.pick_id));
    // Removed from the queue here because this exit does not reach finish_run, and a pick left
    // queued would come back on each pass.
    auto state = env.state->lock();
    std::erase_if(state->jobs.queue,
                  [&](const QueuedPick& entry) { return entry.pick.pick_id == pick.pick_id; });
    return {FillEnd::Ended, std::unexpected(std::string("the pick's id cannot name a folder"))};
  }

  const auto slot = take_slot(env, pick);
  if (!slot) {
    log::debug(log::target::kWorker, "no free sidecar slot; {} waits", pick.job.company);
    return {FillEnd::NotStarted, {}};
  }

  // The wait is entered only when neither file was found, so a pick whose résumé is already here
  // starts without delay. After the wait the choice is made once more, and finding nothing then is
  // what counts as missing.
  auto resume = choose_resume(env, pick);
  if (!resume.resume_path && !resume.resume_pdf_path) {
    if (!wait_for_resume_transfers(env, pick)) {
      // Stopped while its résumé was still on the way: not a missing résumé; the pick stays queued.
      free_slot(env.pool, *slot);
      return {FillEnd::NotStarted, {}};
    }
    resume = choose_resume(env, pick);
  }
  if (!resume.resume_path && !resume.resume_pdf_path) {
    count_missing_resume(env);
    return {FillEnd::Ended,
            park_without_slot(env, *slot,
                              own_park(pick, park_reason::kResumeMissing, missing_resume_reason(pick)))};
  }
  // Any résumé found ends the streak of misses, whatever becomes of the run itself.
  env.state->lock()->jobs.resume_breaker = 0;

  auto account = find_account(env, pick);
  if (account.kind == portal::WorkdayAccount::Kind::Unreadable) {
    return {
        FillEnd::Ended,
        park_without_slot(env, *slot, own_park(pick, park_reason::kAccountWall, std::string(kPortalLocked)))};
  }

  // The last check of the pairing before the engine starts. When it has ended, nothing was shown,
  // so the slot is all there is to give back.
  auto context = show_current_job(env, pick);
  if (!context) {
    free_slot(env.pool, *slot);
    return {FillEnd::Ended, dropped_with_run("fill", pick.job.company)};
  }
  RunAnswer answer = run_engine(env, pick, *slot, account, context->llm, context->hold_seconds, resume);
  // Runs for failed answers too, or the panel would go on showing the job and the pick would stay
  // queued. The lock lasts for this statement alone and is free again before the routing starts.
  finish_run(*env.state->lock(), pick, env.clock().now());
  return route_outcome(env, RunToRoute{pick, refill, *slot, std::move(answer), std::move(context->llm)});
}

std::expected<void, std::string> fill_pick(const RunnerEnv& env, const records::PullPick& pick,
                                           const std::optional<RefillEntry>& refill) {
  return fill_and_report(env, pick, refill).result;
}

}  // namespace ombrel::worker
