// Building the panel view from the worker state: every key of PanelView, every text the header, the
// cards and the rows show. The caller holds the worker-state lock for the whole build; the builder only
// reads the state (the résumé scan's cache has a lock of its own) and never waits on the network or an
// engine.
//
//   auto view = panel::build_view(*state.read());          // the clock and Chrome's presence asked here
//   auto view = panel::build_view(state, {.local_now = t}); // for tests: both given
#pragma once

#include "core/runtime/clock.hpp"
#include "panel/view.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::panel {

struct ViewInputs {
  // The local UTC time; the view adds the state's clock offset to it.
  core::WallTime local_now{};
  // Google Chrome is installed on this computer (the sign-in nudge is then not shown).
  bool chrome_installed = false;
};

PanelView build_view(const worker::WorkerState& state, const ViewInputs& inputs);
// With the state's clock and the file system's answer on Chrome.
PanelView build_view(const worker::WorkerState& state);

// The texts of the view that other code compares against.
inline constexpr std::string_view kHandoffFillNote = "Filling it in on your computer. Wait until it stops.";
inline constexpr std::string_view kWaitingForBrowser =
    "Waiting for a free browser. Close your other Ombrel window, or approve or skip a held application.";
inline constexpr std::string_view kOpeningHere = "Opening on your computer";
inline constexpr std::string_view kReadyHere =
    "Ready on your computer. Check anything in an orange box, then press Submit.";
// The headline while no fill may start for want of the account's settings, and the card that says why once
// a pull of them has gone wrong.
inline constexpr std::string_view kWaitingForSettings = "Awaiting settings";
inline constexpr std::string_view kSettingsUnreached = "Can't reach your account's settings. Trying again.";
inline constexpr std::string_view kSettingsUnreadable =
    "Some of your account's settings can't be read. Trying again.";

}  // namespace ombrel::panel
