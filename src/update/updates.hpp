// Updates: the check that runs at start and every six hours, and the panel's two commands.
//
//   check_task(context, clock, stop)   for the life of the process: check, then sleep six hours
//   install_update(context)            null once the new version is installed and the restart started;
//                                      "E_UPDATE_BUSY", "E_NO_UPDATE_PENDING" or "E_UPDATE_INSTALL_FAILED"
//   snooze_update(context)             hides the offered version for a day
//
// The pending-update slot and the worker-state lock are never held together, and neither is held across
// the feed, the download or the install. A failed install keeps its update pending, so installing again
// retries it without waiting for the next check.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/runtime/clock.hpp"
#include "core/runtime/guarded.hpp"
#include "platform/updater.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::update {

inline constexpr auto kCheckPeriod = std::chrono::seconds(21'600);
inline constexpr auto kSnoozeLength = std::chrono::seconds(86'400);

inline constexpr std::string_view kUpdateBusy = "E_UPDATE_BUSY";
inline constexpr std::string_view kNoUpdatePending = "E_NO_UPDATE_PENDING";
inline constexpr std::string_view kUpdateInstallFailed = "E_UPDATE_INSTALL_FAILED";

// The update found by the last check, waiting for installation.
using PendingSlot = core::Guarded<std::optional<platform::AvailableUpdate>>;

// What the check and the commands work with; the application builds it from App.
struct UpdateContext {
  core::Guarded<worker::WorkerState>& state;
  PendingSlot& pending;
  platform::SelfUpdaterFactory make_updater;
  // Builds the panel view and emits it.
  std::function<void()> push_state;
  // Starts the orderly shutdown with a restart, as a task of its own; returns at once.
  std::function<void()> restart;
};

// Filling, submitting or entering a code, a hand-off fill running, or a pick held: a restart now would
// lose work. The panel view's `busy` is the same test.
bool worker_busy(const worker::WorkerState& state);

// One check: sets up the updater, asks the feed, and keeps what it found in the slot and the offer. A stop
// request ends the feed request, and the check with nothing changed.
void check_once(const UpdateContext& context, std::stop_token stop = {});

// check_once at once and then every six hours on `clock`, until stopped.
void check_task(const UpdateContext& context, const core::Clock& clock, std::stop_token stop);

// A stop request ends the download as a failed install (the update stays pending).
std::expected<void, std::string> install_update(const UpdateContext& context, std::stop_token stop = {});

void snooze_update(const UpdateContext& context);

}  // namespace ombrel::update
