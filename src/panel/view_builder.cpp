/*
 * Turns the worker state into the record the panel page shows, through small functions that each
 * settle one part of it. The build first fixes one moment in server time and passes it to whatever
 * counts down, so the held card and the rows agree on the time left. The held picks are sorted
 * once, as pointers into the state: the first feeds the held card, and the whole list opens the
 * queue. Several functions are chains of early returns, whose order decides which condition wins.
 */
#include "panel/view_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "browser/browsers_dir.hpp"
#include "panel/needs_you_view.hpp"
#include "panel/resume_kit_view.hpp"
#include "panel/texts.hpp"
#include "worker/intake/account_settings.hpp"

namespace ombrel::panel {
namespace {

// A held pick is urgent this close to its deadline (seconds).
constexpr std::int64_t kUrgentHold = 301;
// Both limits are compared with `<` against whole seconds, so a code wait turns urgent once its
// clock shows 02:00 (120 < 121), and a hold at 05:00.
constexpr std::int64_t kUrgentCode = 121;
constexpr std::uint32_t kBreakerTripped = 2;

// Clamps to the largest 32-bit count; a plain cast would wrap a larger size round to a small
// number.
std::uint32_t count_of(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

bool paired(const worker::WorkerState& state) { return state.api.device_token().has_value(); }
// Leans on the order of the stages: whatever ranks above Idle counts as busy, so a new stage's
// place in the enum decides its side.
bool busy_stage(const worker::WorkerState& state) { return state.run.stage > worker::WorkStage::Idle; }

// A code's deadline, once set, replaces the hold's expiry even when it is the later one.
// view_changes.cpp times its wake-ups by the same choice, so the two must change together.
core::WallTime deadline_of(const worker::HeldPick& held) {
  return held.code_deadline.value_or(held.expires_at);
}

std::string applying_to(std::string_view company) { return fmt::format("Applying to {}", company); }
std::string getting_ready(std::string_view title) { return fmt::format("Getting {} ready for you", title); }

// A setup card covers the screen even on an unpaired computer; onboarding comes up only after
// pairing, until it has been seen.
Screen screen_of(const worker::WorkerState& state) {
  if (state.panel.setup_card) return Screen::Setup;
  if (!paired(state)) return Screen::Pairing;
  return state.config.onboarding_seen ? Screen::Panel : Screen::Onboarding;
}

// A pause hides a fill under way, and a fill hides the last error. A hand-off fill counts as
// filling even with the stage at Idle.
RunState run_state_of(const worker::WorkerState& state) {
  if (state.run.paused) return RunState::Paused;
  if (busy_stage(state) || state.handoff.fill) return RunState::Filling;
  if (state.run.last_error_code) return RunState::Error;
  return RunState::Idle;
}

std::string headline_of(const worker::WorkerState& state) {
  if (!paired(state)) return "Pair this computer";
  if (state.run.offline) return "Offline";
  if (state.run.paused) return "Worker is paused";
  if (worker::settings_wait(state) != worker::SettingsWait::None) return std::string(kWaitingForSettings);
  return "Worker is on";
}

// Why the settings are still to come, once a pull of them has gone wrong; while offline the offline card
// says it.
std::optional<std::string> settings_note_of(const worker::WorkerState& state) {
  if (state.run.offline) return std::nullopt;
  switch (worker::settings_wait(state)) {
    case worker::SettingsWait::Unreached:
      return std::string(kSettingsUnreached);
    case worker::SettingsWait::Unreadable:
      return std::string(kSettingsUnreadable);
    case worker::SettingsWait::None:
    // Asking is still the ordinary wait: nothing has gone wrong yet that needs a reason.
    case worker::SettingsWait::Asking:
      break;
  }
  return std::nullopt;
}

// The held picks, earliest deadline first; equal deadlines keep the map's order.
std::vector<const worker::HeldPick*> held_by_deadline(const worker::WorkerState& state) {
  // Pointers into the state's map, not copies: they hold only while the map stays unchanged, hence
  // the caller's lock for the whole build.
  std::vector<const worker::HeldPick*> held;
  held.reserve(state.jobs.held.size());
  for (const auto& entry : state.jobs.held) held.push_back(&entry.second);
  std::stable_sort(held.begin(), held.end(),
                   [](const auto* a, const auto* b) { return deadline_of(*a) < deadline_of(*b); });
  return held;
}

// An overdue pick stays on the card, urgent and at 00:00, since its negative time lies below
// either limit.
HeldCard held_card(const worker::HeldPick& held, core::WallTime now) {
  const std::int64_t left = seconds_until(now, deadline_of(held));
  if (held.code_deadline) {
    return HeldCard{fmt::format("Waiting for the code from your phone · {}", clock_text(left)),
                    left < kUrgentCode, true, std::nullopt};
  }
  return HeldCard{fmt::format("{} · {} left", held.pick.job.company, clock_text(left)), left < kUrgentHold,
                  false, held.pick.job.company};
}

// Fills what held and queued rows share; the callers add the title, the name in it and the
// trailing text.
QueueRow row_base(const records::PullPick& pick) {
  QueueRow row;
  row.pick_id = pick.pick_id;
  row.letter = first_letter(pick.job.company);
  row.meta = fmt::format("{} · {}", pick.job.company, ats_display_name(pick.job.ats));
  row.company = pick.job.company;
  row.trailing_tone = TrailingTone::Steel;
  return row;
}

QueueRow held_row(const worker::HeldPick& held, core::WallTime now) {
  QueueRow row = row_base(held.pick);
  row.title = applying_to(held.pick.job.company);
  row.title_name = held.pick.job.company;
  const std::int64_t left = seconds_until(now, deadline_of(held));
  // The first match wins: an edit being applied, then a recent edit, then the countdown, which
  // returns once `edited_until` has passed. The edit texts keep the steel tone however near the
  // deadline is.
  if (held.applying_edits) {
    row.trailing = "Applying your edit…";
  } else if (held.edited_until && *held.edited_until > now) {
    row.trailing = "Edited on the page";
  } else if (held.code_deadline) {
    row.trailing = fmt::format("code · {}", clock_text(left));
    if (left < kUrgentCode) row.trailing_tone = TrailingTone::Warning;
  } else {
    row.trailing = fmt::format("held · {}", clock_text(left));
    if (left < kUrgentHold) row.trailing_tone = TrailingTone::Warning;
  }
  return row;
}

std::vector<QueueRow> queue_rows(const worker::WorkerState& state,
                                 const std::vector<const worker::HeldPick*>& held, core::WallTime now) {
  std::vector<QueueRow> rows;
  rows.reserve(held.size() + state.jobs.queue.size());
  for (const auto* pick : held) rows.push_back(held_row(*pick, now));
  bool first = true;
  for (const auto& queued : state.jobs.queue) {
    const records::PullPick& pick = queued.pick;
    QueueRow row = row_base(pick);
    row.title_name = pick.is_handoff() ? pick.job.title : pick.job.company;
    row.title = pick.is_handoff() ? getting_ready(row.title_name) : applying_to(row.title_name);
    // Only the queue's first row can be "next", and not while the card's heading is its company.
    // With the heading "Acme" and a queue of Acme, Birch, neither row gets it, as `first` is
    // cleared at Acme. An empty heading differs from any company, so the first row then gets it.
    if (first && state.card.heading != pick.job.company) row.trailing = "next";
    first = false;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<CurrentJob> current_job(const worker::WorkerState& state) {
  // A hand-off fill goes before the worker's own card; with both present, the card is left out of
  // the view.
  if (const auto& fill = state.handoff.fill) {
    return CurrentJob{getting_ready(fill->name),     fill->line, fill->progress,
                      std::string(kHandoffFillNote), true,       fill->name};
  }
  if (!state.card.heading) return std::nullopt;
  CurrentJob job;
  job.title_name = state.card.is_handoff ? state.card.handoff_name : *state.card.heading;
  job.title = state.card.is_handoff ? getting_ready(job.title_name) : applying_to(job.title_name);
  job.status_line = state.card.line;
  job.progress = state.card.progress;
  if (state.card.is_handoff) job.note = std::string(kHandoffFillNote);
  job.handoff = state.card.is_handoff;
  return job;
}

std::optional<UpdateView> update_view(const worker::WorkerState& state, core::WallTime now) {
  if (!state.panel.update_offer) return std::nullopt;
  // A snooze binds one version until one moment: with 1.4 snoozed until noon, 1.4 is back at noon
  // sharp, while an offered 1.5 shows at once.
  const auto& snoozed = state.config.update_snoozed;
  if (snoozed && snoozed->version == state.panel.update_offer->version && now < snoozed->until)
    return std::nullopt;
  UpdateView update;
  update.version = state.panel.update_offer->version;
  update.notes = state.panel.update_offer->notes;
  update.downloading = state.panel.update_downloading;
  update.ready = false;
  update.error_code = state.panel.update_offer->error_code;
  // Held picks make the update busy too, although run_state_of does not look at them.
  update.busy = busy_stage(state) || state.handoff.fill || !state.jobs.held.empty();
  return update;
}

std::vector<LogRow> copy_rows(const std::deque<LogRow>& rows) { return {rows.begin(), rows.end()}; }

}  // namespace

PanelView build_view(const worker::WorkerState& state, const ViewInputs& inputs) {
  const core::WallTime now = worker::server_now(inputs.local_now, state.run.clock_offset);
  PanelView view;
  view.screen = screen_of(state);
  view.connection = state.run.offline ? Connection::Offline : Connection::Online;
  view.run_state = run_state_of(state);
  view.paused = state.run.paused;
  view.headline = headline_of(state);
  if (const std::size_t waiting = state.jobs.held.size(); waiting > 0)
    view.subhead = fmt::format("{} waiting for you", waiting);

  const auto held = held_by_deadline(state);
  view.current = current_job(state);
  if (!held.empty()) view.held = held_card(*held.front(), now);
  view.queue = queue_rows(state, held, now);
  view.today = copy_rows(state.rows.today);
  view.skipped = copy_rows(state.rows.skipped);

  view.counts.queued = count_of(state.jobs.held.size() + state.jobs.queue.size());
  // Only rows marked as receipts count, so the number can be smaller than the list of today's
  // rows.
  view.counts.today = count_of(static_cast<std::size_t>(
      std::count_if(state.rows.today.begin(), state.rows.today.end(),
                    [](const LogRow& row) { return row.mark == worker::LogMark::Receipt; })));
  view.counts.per_hour = state.config.pace_per_hour;
  view.settings = PanelSettings{state.config.keep_awake, state.config.pace_per_hour, state.run.auto_mode};
  view.pairing = PairingView{state.panel.pairing_submitting, state.panel.pairing_error};
  view.error_code = state.run.last_error_code;
  view.loading = !state.intake.first_pull_done;

  // One scan serves both the résumé kit and the needs-you part below.
  const ResumeScan scan = scan_resumes(state);
  KitView kit = kit_view(state, scan);
  view.resume_kit = std::move(kit.rows);
  view.resume_kit_busy = state.resumes.kit_busy;
  view.resume_kit_loading = !state.resumes.kit_received;
  view.resume_kit_error = state.resumes.kit_error;
  view.resume_kit_banner = std::move(kit.banner);
  view.resume_breaker_message = std::move(kit.breaker_message);

  if (const auto& card = state.panel.setup_card)
    view.setup = SetupView{card->headline, card->body, card->percent, card->error_code, card->busy};
  view.needs_you = needs_you_view(state, scan, now);
  view.active_tab = state.panel.active_tab;
  if (!state.config.google_signin_nudge_seen && !inputs.chrome_installed) {
    view.google_signin_nudge = PanelCard{
        "Sign into Google once",
        "Sign into Google once in Ombrel's window. Job sites then treat you like a regular person."};
  }
  view.update = update_view(state, now);
  // Dismissing an unread notice takes it off this count without its being marked read.
  view.notices_unread = count_of(static_cast<std::size_t>(
      std::count_if(state.notices.begin(), state.notices.end(),
                    [](const auto& notice) { return !notice.read && !notice.dismissed; })));
  // A breaker count of 1 still leaves the flag on; 2 clears it, even while a résumé is needed.
  view.resume_needed = paired(state) && state.resumes.needed && state.jobs.resume_breaker < kBreakerTripped;
  view.settings_note = settings_note_of(state);
  return view;
}

// `state.clock` must be set. Its local time goes in uncorrected, because the other overload adds
// the server offset; adding it here too would count it twice.
PanelView build_view(const worker::WorkerState& state) {
  return build_view(state, ViewInputs{.local_now = state.clock->wall_now(),
                                      .chrome_installed = browser::chrome_present().app_installed});
}

}  // namespace ombrel::panel
