// The set-up step: run once on the main thread when the shell's loop starts. It puts the panel where the
// person left it, creates the tray, starts every long-lived task in its order and decides from the worker
// state whether this computer is paired.
#pragma once

#include <optional>
#include <stop_token>

#include "app/app.hpp"
#include "config/config.hpp"
#include "core/runtime/oneshot.hpp"
#include "keychain/keychain.hpp"
#include "platform/result.hpp"

namespace ombrel::startup {

// The answer of the start-up device-token read that did not come in time.
using PendingTokenRead = std::optional<core::OneShotReceiver<keychain::ReadAnswer>>;

// An error only when the tray can't be created; the shell treats it as fatal.
platform::Status setup(const app::AppHandle& app, PendingTokenRead pending_read,
                       std::optional<config::PanelPosition> saved_position);

// Moves the panel to the saved position when that lies in the work area of a current monitor (main thread).
void restore_panel_position(platform::WindowShell& shell,
                            std::optional<config::PanelPosition> saved_position);

// Settles stored "pairing_lost" notices and tells whether the computer is paired; the job runs on the
// runtime while the calling thread waits.
bool paired_at_start(const app::AppHandle& app);

// The start-up check of an unpaired start: waits for the late answer of the start-up read (or reads the
// device token afresh) and, when a token comes while the worker is still unpaired, pairs the worker state
// with it, pulls the account's settings, pushes the state and hides the pairing screen.
void startup_check(const app::AppHandle& app, PendingTokenRead pending_read, std::stop_token stop);

}  // namespace ombrel::startup
