#include "worker/intake/account_settings.hpp"

#include <algorithm>

#include "api/queue_state.hpp"
#include "config/config.hpp"
#include "core/log/log.hpp"
#include "core/runtime/doubling_wait.hpp"
#include "core/saturating.hpp"
#include "worker/intake/outside_ids.hpp"
#include "worker/intake/quiet_hours.hpp"
#include "worker/resumes/kit.hpp"

namespace ombrel::worker {

namespace {

void adopt_pace(WorkerState& state, const std::string& profile) {
  const auto rate = pace_for_profile(profile);
  if (!rate) {
    log::warn(log::target::kWorker, "unknown pace profile {}; leaving pace alone", profile);
    return;
  }
  if (state.config.pace_chosen_here) {
    log::info(log::target::kWorker, "account pace is {}; this device's own pace stands", profile);
    return;
  }
  if (*rate == state.config.pace_per_hour) return;
  log::info(log::target::kWorker, "adopting the account's pace: {} ({}/h)", profile, *rate);
  state.config.pace_per_hour = *rate;
  config::save(state.config, state.data_dir);
}

// The fields able to stop fills that this answer leaves without a value read in the pairing: unread now,
// and not read in an earlier answer of the same pairing (whose value they keep).
std::vector<std::string> unread_stops_after(const WorkerState& state, const api::StateAnswer& answer) {
  const bool same_pairing = state.intake.settings_pairing == state.api.pairing();
  const auto& unread_before = state.intake.settings_unread_stops;
  std::vector<std::string> unread;
  for (const std::string_view key : kStopFields) {
    if (answer.readable(key)) continue;
    if (same_pairing && std::ranges::find(unread_before, key) == unread_before.end()) continue;
    unread.emplace_back(key);
  }
  return unread;
}

void warn_unread(const api::StateAnswer& answer, const std::vector<std::string>& unread_stops) {
  for (const auto& field : answer.unread) {
    if (std::ranges::find(unread_stops, field.key) != unread_stops.end()) {
      log::warn(log::target::kWorker,
                "the account's setting {} could not be read ({}); no fill starts until it can be", field.key,
                field.reason);
    } else {
      log::warn(log::target::kWorker, "the account's setting {} could not be read ({}); it stays as it was",
                field.key, field.reason);
    }
  }
}

}  // namespace

std::optional<std::uint32_t> pace_for_profile(std::string_view profile) {
  if (profile == "human") return 12;
  if (profile == "brisk") return 20;
  if (profile == "slow") return 6;
  return std::nullopt;
}

std::vector<ExpiredHoldReport> apply_settings(WorkerState& state, api::StateAnswer answer) {
  std::vector<std::string> unread_stops = unread_stops_after(state, answer);
  warn_unread(answer, unread_stops);
  api::StateResponse& settings = answer.settings;
  if (answer.readable("paused")) state.run.paused = settings.paused;
  if (answer.readable("auto_mode")) state.run.auto_mode = settings.auto_mode;
  state.run.offline = false;
  if (settings.resume_kit) {
    keep_usable_renditions(*settings.resume_kit);
    apply_resume_kit(state, *settings.resume_kit);
  }
  const bool rules_change =
      (answer.readable("quiet_hours") && settings.quiet_hours != state.intake.quiet_hours) ||
      (answer.readable("ats_hold_windows") && settings.ats_hold_windows != state.intake.ats_hold_windows);
  if (rules_change) ++state.intake.fill_rules;
  if (answer.readable("quiet_hours")) {
    state.intake.quiet_hours = std::move(settings.quiet_hours);
    warn_about_quiet_hours(state.intake.quiet_hours);
  }
  if (answer.readable("ats_hold_windows"))
    state.intake.ats_hold_windows = std::move(settings.ats_hold_windows);
  if (settings.pace_profile) adopt_pace(state, *settings.pace_profile);
  state.intake.settings_pairing = state.api.pairing();
  state.intake.settings_unread_stops = std::move(unread_stops);
  state.intake.settings_pull_failed.reset();
  log::info(log::target::kWorker, "config: paused={} auto_mode={} held={} poll={}s quiet={} ats_windows={}",
            state.run.paused, state.run.auto_mode, settings.held_count, settings.poll_interval_seconds,
            in_quiet_hours(state), state.intake.ats_hold_windows.size());

  std::vector<ExpiredHoldReport> expired;
  for (auto& hold : settings.expired_holds) {
    if (!admit_hold_report(hold.hold_id, hold.pick_id)) continue;
    expired.push_back({std::move(hold.hold_id), std::move(hold.pick_id), hold.refill_count});
  }
  return expired;
}

bool account_settings_known(const WorkerState& state) {
  return state.api.device_token() && state.intake.settings_pairing == state.api.pairing() &&
         state.intake.settings_unread_stops.empty();
}

SettingsWait settings_wait(const WorkerState& state) {
  if (!state.api.device_token() || account_settings_known(state)) return SettingsWait::None;
  if (state.intake.settings_pull_failed == state.api.pairing()) return SettingsWait::Unreached;
  if (state.intake.settings_pairing == state.api.pairing()) return SettingsWait::Unreadable;
  return SettingsWait::Asking;
}

namespace {

// Notes, for the panel, that a pull of the work's pairing failed; a note made already writes nothing.
void note_pull_failed(const PairedWork& work) {
  work.update([](WorkerState& s) {
    if (s.intake.settings_pull_failed == s.api.pairing()) return false;
    s.intake.settings_pull_failed = s.api.pairing();
    return true;
  });
}

// The first pull through the work's gate, a call that tries again within itself. Its first attempt that
// fails is noted at once, so the panel says that the settings can't be reached while the call tries again,
// not only once it has given up.
auto ask_settings(const PairedWork& work) {
  const api::BeforeRetry note = [&work](const api::ApiError&) { note_pull_failed(work); };
  return work.call(
      [&](const api::ApiClient& client) { return api::queue_state(client, api::kPullConfigAction, note); });
}

// Applies an answer for the work's pairing. True when there is nothing more to ask: the settings apply with
// every word that can stop fills read, or the pairing has ended. False when the pull failed, or the answer
// left fills waiting for a word that could not be read.
bool settle_pull(const PairedWork& work, std::expected<api::StateAnswer, api::ApiError> answer) {
  if (!answer) {
    log::warn(log::target::kWorker, "could not pull config: {}", answer.error().code_text());
    note_pull_failed(work);
    return false;
  }
  bool unread_stops = false;
  const auto expired = work.apply([&](WorkerState& s) {
    auto reports = apply_settings(s, std::move(*answer));
    unread_stops = !s.intake.settings_unread_stops.empty();
    return reports;
  });
  if (!expired.ran()) return true;
  for (const auto& hold : *expired) recover_expired_hold(work, hold);
  return !unread_stops;
}

// The wait before the next try, the `failures`-th. Nothing ends it before the first wait after the last try
// is over, so the tries come no more often than the heartbeat beats; from then on, a request of the pairing
// answered since that try (the account answers again) ends it, and the doubled wait at the latest. False
// when `stop` ended it.
bool wait_to_try_again(const core::Clock& clock, const core::ChangeSignal& answered, std::uint32_t failures,
                       const std::stop_token& stop) {
  const core::ChangeSignal::Generation seen = answered.generation();
  const core::MonoTime due =
      clock.deadline_after(core::doubling_wait(kSettingsRetryFirst, failures, kSettingsRetryLongest));
  if (!clock.sleep_for(kSettingsRetryFirst, stop)) return false;
  return answered.wait_until(clock, due, seen, stop) != core::ChangeSignal::Wake::Stopped;
}

}  // namespace

bool pull_config_once(const PairedWork& work) {
  if (!work.paired()) return true;
  auto answer = ask_settings(work);
  // The pairing ended or the work was stopped, before it or while it asked.
  return !answer.ran() || settle_pull(work, std::move(*answer));
}

void pull_config_again(const PairedWork& work) {
  if (!work.paired()) return;
  const core::Clock& clock = *work.read([](const WorkerState& s) { return s.clock; });
  const core::ChangeSignal& answered = work.client().pairing().answered();
  for (std::uint32_t failures = 1;; failures = core::saturating_add<std::uint32_t>(failures, 1)) {
    // The work's stop is raised when its pairing ends too, so a wait never outlasts either.
    if (!wait_to_try_again(clock, answered, failures, work.client().stop)) return;
    // One request a try: the tries are the retries, paced by the account's answers.
    auto answer = work.call(
        [](const api::ApiClient& client) { return api::queue_state_once(client, api::kPullConfigAction); });
    if (!answer.ran() || settle_pull(work, std::move(*answer))) return;
  }
}

void pull_config(const PairedWork& work) {
  if (!pull_config_once(work)) pull_config_again(work);
}

void pull_config(core::Guarded<WorkerState>& state, const std::stop_token& stop) {
  pull_config(PairedWork::begin(state, "pull_config", stop));
}

void forget_account_settings(WorkerState& state) {
  state.run.paused = false;
  state.run.auto_mode = false;
  state.intake.quiet_hours.reset();
  state.intake.ats_hold_windows.clear();
  ++state.intake.fill_rules;
  state.resumes.needed = false;
  state.jobs.refills.clear();
  state.intake.settings_unread_stops.clear();
  state.intake.settings_pull_failed.reset();
  if (state.config.pace_chosen_here) return;
  const std::uint32_t pace = config::Config{}.pace_per_hour;
  if (state.config.pace_per_hour == pace) return;
  state.config.pace_per_hour = pace;
  config::save(state.config, state.data_dir);
}

}  // namespace ombrel::worker
