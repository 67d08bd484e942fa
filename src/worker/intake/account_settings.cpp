#include "worker/intake/account_settings.hpp"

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

}  // namespace

std::optional<std::uint32_t> pace_for_profile(std::string_view profile) {
  if (profile == "human") return 12;
  if (profile == "brisk") return 20;
  if (profile == "slow") return 6;
  return std::nullopt;
}

std::vector<ExpiredHoldReport> apply_settings(WorkerState& state, api::StateAnswer answer) {
  for (const auto& field : answer.unread) {
    log::warn(log::target::kWorker, "the account's setting {} could not be read ({}); it stays as it was",
              field.key, field.reason);
  }
  api::StateResponse& settings = answer.settings;
  if (answer.readable("paused")) state.run.paused = settings.paused;
  if (answer.readable("auto_mode")) state.run.auto_mode = settings.auto_mode;
  state.run.offline = false;
  if (settings.resume_kit) {
    keep_usable_renditions(*settings.resume_kit);
    apply_resume_kit(state, *settings.resume_kit);
  }
  if (answer.readable("quiet_hours")) {
    state.intake.quiet_hours = std::move(settings.quiet_hours);
    warn_about_quiet_hours(state.intake.quiet_hours);
  }
  if (answer.readable("ats_hold_windows"))
    state.intake.ats_hold_windows = std::move(settings.ats_hold_windows);
  if (settings.pace_profile) adopt_pace(state, *settings.pace_profile);
  state.intake.settings_pairing = state.api.pairing();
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
  return state.api.device_token() && state.intake.settings_pairing == state.api.pairing();
}

namespace {

// Applies an answer for the work's pairing; false when the pull failed.
bool settle_pull(const PairedWork& work, std::expected<api::StateAnswer, api::ApiError> answer) {
  if (!answer) {
    log::warn(log::target::kWorker, "could not pull config: {}", answer.error().code_text());
    return false;
  }
  const auto expired = work.apply([&](WorkerState& s) { return apply_settings(s, std::move(*answer)); });
  if (!expired.ran()) return true;
  for (const auto& hold : *expired) recover_expired_hold(work, hold);
  return true;
}

}  // namespace

bool pull_config_once(const PairedWork& work) {
  if (!work.paired()) return true;
  auto answer = work.call(
      [](const api::ApiClient& client) { return api::queue_state(client, api::kPullConfigAction); });
  // The pairing ended or the work was stopped, before it or while it asked.
  return !answer.ran() || settle_pull(work, std::move(*answer));
}

void pull_config_again(const PairedWork& work) {
  if (!work.paired()) return;
  const core::Clock& clock = *work.read([](const WorkerState& s) { return s.clock; });
  for (std::uint32_t failures = 1;; failures = core::saturating_add<std::uint32_t>(failures, 1)) {
    // The work's stop is raised when its pairing ends too, so a wait never outlasts either.
    if (!clock.sleep_for(core::doubling_wait(kSettingsRetryFirst, failures, kSettingsRetryLongest),
                         work.client().stop)) {
      return;
    }
    if (pull_config_once(work)) return;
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
  state.resumes.needed = false;
  state.jobs.refills.clear();
  if (state.config.pace_chosen_here) return;
  const std::uint32_t pace = config::Config{}.pace_per_hour;
  if (state.config.pace_per_hour == pace) return;
  state.config.pace_per_hour = pace;
  config::save(state.config, state.data_dir);
}

}  // namespace ombrel::worker
