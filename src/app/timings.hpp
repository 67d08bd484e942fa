// Every wait and period of the application shell, as named values that tests shorten.
#pragma once

#include <chrono>

#include "core/runtime/clock.hpp"

namespace ombrel::app {

using namespace std::chrono_literals;

struct Timings {
  // How long start-up waits for the keychain's device token before it starts unpaired.
  core::Duration keychain_wait = 5s;
  // Shutdown: each of the two lock waits, the one deadline for every engine to exit, the write of each
  // engine's shutdown line, the wait after a kill, and the watchdog over the whole.
  core::Duration shutdown_lock_wait = 2s;
  core::Duration engine_exit_wait = 6s;
  core::Duration shutdown_line_write = 1s;
  core::Duration engine_kill_wait = 1s;
  core::Duration shutdown_watchdog = 10s;
  // Shutdown: how long, from its start, it waits for the pairings under way to end and for the tokens of
  // the devices it gives back to be kept (worker/pairing/give_back.hpp).
  core::Duration give_back_wait = 3s;
  // Window events: the delay before a moved panel's position is saved, and before a scale change is logged.
  core::Duration position_save_delay = 500ms;
  core::Duration scale_log_delay = 250ms;
  // While a show of the panel waits for its page's first view, how often it asks whether the page lives.
  core::Duration page_check_every = 1s;
  // The tray refresher's sleep between ticks while the arc turns.
  core::Duration tray_tick = 166ms;
  // While the panel is visible, the refresher looks at the view this often and pushes it when it changed.
  core::Duration panel_push_every = 1s;
};

}  // namespace ombrel::app
