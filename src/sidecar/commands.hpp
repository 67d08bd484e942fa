// The engine's commands and the time each may take.
#pragma once

#include <chrono>
#include <string_view>

namespace ombrel::sidecar {

namespace command {
inline constexpr std::string_view kHold = "hold";
inline constexpr std::string_view kSubmit = "submit";
inline constexpr std::string_view kEdits = "edits";
inline constexpr std::string_view kWallCode = "wall_code";
inline constexpr std::string_view kWallAbandon = "wall_abandon";
inline constexpr std::string_view kAbandon = "abandon";
inline constexpr std::string_view kHeartbeat = "heartbeat";
inline constexpr std::string_view kFocusHandoff = "focus_handoff";
inline constexpr std::string_view kHandoffStatus = "handoff_status";
inline constexpr std::string_view kPing = "ping";
}  // namespace command

// Budgets run from the end of the request's write to the answer.
namespace budget {
using std::chrono::seconds;
inline constexpr seconds kPing{20};
inline constexpr seconds kHold{900};
inline constexpr seconds kSubmit{600};
inline constexpr seconds kEdits{180};
inline constexpr seconds kWallCode{180};
inline constexpr seconds kAbandon{120};
inline constexpr seconds kWallAbandon{60};
inline constexpr seconds kHeartbeat{30};
inline constexpr seconds kFocusHandoff{10};
inline constexpr seconds kHandoffStatus{5};
}  // namespace budget

// An engine has this long to say "ready" after it starts.
inline constexpr std::chrono::seconds kReadyTimeout{60};
// A request line must be taken by the engine within this time, or the write fails.
inline constexpr std::chrono::seconds kRequestWriteTimeout{10};

// Why an engine's start or the start-up's ping ended early: the worker is shutting down.
inline constexpr std::string_view kClosingText = "the worker is shutting down";

// The fixed line that asks an engine to exit; written as it is, no answer awaited.
inline constexpr std::string_view kShutdownLine = "{\"id\":\"bye\",\"cmd\":\"shutdown\"}\n";

}  // namespace ombrel::sidecar
