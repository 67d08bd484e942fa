// The hand-off commands: asking for a hand-off of a parked pick, and bringing the browser of a pick
// already handed off to the front. Both first ask the engine that keeps the pick's browser to show it;
// a browser that shows answers at once without the backend, one the person closed ends its hand-off.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "panel/command_support.hpp"
#include "sidecar/pool.hpp"

namespace ombrel::panel {

// What the engine said of a hand-off browser; everything false or absent without a usable answer.
struct FocusResult {
  bool focused = false;
  bool closed = false;
  std::optional<std::uint32_t> browser_pid;

  bool operator==(const FocusResult&) const = default;
};

// Reads the engine's answer leniently: a key of another type than expected counts as absent.
FocusResult read_focus_result(const nlohmann::json& answer);

// Asks the engine of the pick's open hand-off to bring its browser to the front (10 s); releases the
// hand-off when the engine says the browser was closed. Never fails: engine failures are logged.
FocusResult show_it(const app::AppHandle& app, const std::string& pick_id);

// Starts the engine of one free slot ahead of the hand-off's fill: the reserved last slot when the pool
// keeps one for hand-offs and it is free, else the first free slot; nothing when that slot already runs
// an engine or none is free. Holds the pool lock through the start.
void prewarm_slots(const sidecar::SharedPool& pool);

Reply hand_off_pick(const app::AppHandle& app, const std::string& pick_id);
Reply focus_handoff(const app::AppHandle& app, const std::string& pick_id);

}  // namespace ombrel::panel
