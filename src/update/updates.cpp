/*
 * Asks the update feed for a newer version and installs or snoozes what it offers. A find is kept
 * in two places: the pending slot holds the update itself, which install_update takes out, and the
 * worker state holds the offer for the panel, with the notes already cut down. check_task drives
 * check_once, which fills or clears both. Changes to the panel's state end in push_state, called
 * once the locks are released.
 */
#include "update/updates.hpp"

#include "config/config.hpp"
#include "core/log/log.hpp"
#include "update/notes_summary.hpp"
#include "worker/notices/notice.hpp"

namespace ombrel::update {
namespace {

constexpr std::string_view kTarget = log::target::kLib;

void install_failed(const UpdateContext& context, platform::AvailableUpdate update,
                    const std::string& error) {
  log::error(kTarget, "update install failed: {}", error);
  {
    // Kept for another try, unless a newer check has put an update there meanwhile.
    auto pending = context.pending.lock();
    if (!pending->has_value()) *pending = std::move(update);
  }
  {
    auto state = context.state.lock();
    state->panel.update_downloading = false;
    // A check may have cleared the offer while the install ran, so there may be none left to carry
    // the code.
    if (state->panel.update_offer) state->panel.update_offer->error_code = std::string(kUpdateInstallFailed);
    worker::add_notice(*state,
                       {.kind = worker::NoticeKind::UpdateFailed,
                        .severity = worker::NoticeSeverity::Info,
                        .title = "Update didn't finish",
                        .detail = "The update couldn't download or install. Ombrel will try again later."});
  }
  context.push_state();
}

}  // namespace

// Reads several fields without locking, so the caller must hold the worker-state lock for the
// whole call.
bool worker_busy(const worker::WorkerState& state) {
  return state.run.stage == worker::WorkStage::Filling || state.run.stage == worker::WorkStage::Finishing ||
         state.handoff.fill.has_value() || !state.jobs.held.empty();
}

void check_once(const UpdateContext& context, std::stop_token stop) {
  auto updater = context.make_updater();
  if (!updater) {
    log::warn(kTarget, "updater plugin unavailable: {}", updater.error());
    return;
  }
  // The result has two layers: an error means the check itself failed, and slot and offer stay as
  // they were; a success holding nothing means no newer version, and both are cleared.
  auto found = (*updater)->check(stop);
  if (!found) {
    if (stop.stop_requested()) return;  // ended by the quit, not a failure of the feed
    log::warn(kTarget, "update check failed: {}", found.error());
    context.push_state();
    return;
  }
  if (!*found) {
    log::info(kTarget, "update check: none newer than {}", (*updater)->running_version());
    context.pending.lock()->reset();
    context.state.lock()->panel.update_offer.reset();
    context.push_state();
    return;
  }
  platform::AvailableUpdate update = std::move(**found);
  log::info(kTarget, "update available: {}", update.version);
  // Built before the next statement moves the update into the slot; after it, version and notes
  // would be read from a moved-from object.
  worker::UpdateOffer offer{update.version, notes_summary(update.notes), std::nullopt};
  *context.pending.lock() = std::move(update);
  context.state.lock()->panel.update_offer = std::move(offer);
  context.push_state();
}

void check_task(const UpdateContext& context, const core::Clock& clock, std::stop_token stop) {
  while (!stop.stop_requested()) {
    check_once(context, stop);
    // check_once reports no result, so a failed check also waits the full 21,600 s before the next
    // one.
    if (!clock.sleep_for(kCheckPeriod, stop)) return;
  }
}

std::expected<void, std::string> install_update(const UpdateContext& context, std::stop_token stop) {
  // The lock is a temporary that ends with the condition, so the state is free again before the
  // slot is locked.
  if (worker_busy(*context.state.lock())) return std::unexpected(std::string(kUpdateBusy));
  // Reading and emptying the slot under one lock lets just one of two simultaneous installs take
  // the update; the other gets kNoUpdatePending.
  std::optional<platform::AvailableUpdate> update = std::exchange(*context.pending.lock(), std::nullopt);
  if (!update) return std::unexpected(std::string(kNoUpdatePending));
  {
    auto state = context.state.lock();
    state->panel.update_downloading = true;
    if (state->panel.update_offer) state->panel.update_offer->error_code.reset();
  }
  context.push_state();

  auto updater = context.make_updater();
  // An updater that can't be made becomes a failed Status, so it takes the same path as a failed
  // download.
  const platform::Status installed = updater ? (*updater)->download_and_install(*update, std::move(stop))
                                             : platform::Status(std::unexpected(updater.error()));
  if (!installed) {
    install_failed(context, std::move(*update), installed.error());
    return std::unexpected(std::string(kUpdateInstallFailed));
  }
  log::info(kTarget, "update {} installed; restarting", update->version);
  context.restart();
  return {};
}

void snooze_update(const UpdateContext& context) {
  {
    auto state = context.state.lock();
    if (!state->panel.update_offer) return;
    const auto now = worker::server_now(state->clock->wall_now(), state->run.clock_offset);
    state->config.update_snoozed =
        config::UpdateSnooze{state->panel.update_offer->version, now + kSnoozeLength};
    config::save(state->config, state->data_dir);
  }
  context.push_state();
}

}  // namespace ombrel::update
