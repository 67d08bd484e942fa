#include "worker/intake/account_settings.hpp"

#include "api/queue_state.hpp"
#include "config/config.hpp"
#include "core/log/log.hpp"
#include "worker/intake/outside_ids.hpp"
#include "worker/intake/quiet_hours.hpp"
#include "worker/resumes/kit.hpp"

namespace ombrel::worker {

namespace {

void check_quiet_hours(const std::optional<api::QuietHours>& quiet) {
  if (!quiet || !quiet->start || !quiet->end) return;
  if (parse_time_of_day(*quiet->start) && parse_time_of_day(*quiet->end)) return;
  log::warn(log::target::kWorker,
            "quiet hours could not be parsed (start={} end={}); treating the window as ACTIVE (no new fills) "
            "until this is fixed",
            *quiet->start, *quiet->end);
}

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

std::vector<ExpiredHoldReport> apply_settings(WorkerState& state, api::StateResponse settings) {
  state.run.paused = settings.paused;
  state.run.auto_mode = settings.auto_mode;
  state.run.offline = false;
  if (settings.resume_kit) {
    keep_usable_renditions(*settings.resume_kit);
    apply_resume_kit(state, *settings.resume_kit);
  }
  state.intake.quiet_hours = std::move(settings.quiet_hours);
  check_quiet_hours(state.intake.quiet_hours);
  state.intake.ats_hold_windows = std::move(settings.ats_hold_windows);
  if (settings.pace_profile) adopt_pace(state, *settings.pace_profile);
  log::info(log::target::kWorker, "config: paused={} auto_mode={} held={} poll={}s quiet={} ats_windows={}",
            settings.paused, settings.auto_mode, settings.held_count, settings.poll_interval_seconds,
            in_quiet_hours(state), state.intake.ats_hold_windows.size());

  std::vector<ExpiredHoldReport> expired;
  for (auto& hold : settings.expired_holds) {
    if (!admit_hold_report(hold.hold_id, hold.pick_id)) continue;
    expired.push_back({std::move(hold.hold_id), std::move(hold.pick_id), hold.refill_count});
  }
  return expired;
}

void pull_config(core::Guarded<WorkerState>& state, const std::stop_token& stop) {
  pull_config(PairedWork::begin(state, "pull_config", stop));
}

void pull_config(const PairedWork& work) {
  if (!work.paired()) return;
  auto settings = api::queue_state(work.client(), api::kPullConfigAction);
  if (work.client().stop.stop_requested()) return;
  if (!settings) {
    log::warn(log::target::kWorker, "could not pull config: {}", settings.error().code_text());
    return;
  }
  const auto expired = work.apply([&](WorkerState& s) { return apply_settings(s, std::move(*settings)); });
  if (!expired.ran()) return;
  for (const auto& hold : *expired) recover_expired_hold(work, hold);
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
