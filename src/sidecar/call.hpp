// The one operation every engine command goes through: a fresh request id, the request line, then the
// answering event within the command's budget. Events of other ids are skipped; skipped events do not
// extend the budget.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/clock.hpp"
#include "sidecar/outcome.hpp"
#include "sidecar/process.hpp"
#include "sidecar/request.hpp"

namespace ombrel::sidecar {

enum class CallFailure : std::uint8_t {
  WriteFailed,   // the request could not be written (the system's error text)
  TimedOut,      // "the engine did not finish inside its time budget"
  ExitedMidJob,  // "the engine sidecar exited mid-job"
  NoResult,      // "engine returned no result"
  EngineError,   // "engine error: {}"
  BadOutcome,    // the answer did not read as the record the command answers with
};

struct CallError {
  CallFailure kind;
  std::string message;
};

inline constexpr std::string_view kTimedOutText = "the engine did not finish inside its time budget";
inline constexpr std::string_view kExitedMidJobText = "the engine sidecar exited mid-job";
inline constexpr std::string_view kNoResultText = "engine returned no result";
inline constexpr std::string_view kAdapterFailed = "E_ADAPTER_FAILED";

// A "progress" event of the call: step, of and label as the engine sent them.
using ProgressHandler = std::function<void(const Event& progress)>;

// Runs one command. `fields` carries the command's keys; its id and cmd are set here.
std::expected<nlohmann::json, CallError> call(SidecarProcess& process, std::string_view cmd,
                                              SidecarRequest fields, core::Duration budget,
                                              const ProgressHandler& on_progress = {});

// The event's code, or "E_ADAPTER_FAILED" when it carried none (an empty code stays empty).
std::string or_adapter_failed(const std::optional<std::string>& code);

// "abandon" with the hold id and reason (budget 120 s); the answer read as a RunOutcome.
std::expected<RunOutcome, CallError> abandon(SidecarProcess& process, const std::string& hold_id,
                                             const std::string& reason);

// "heartbeat" with the hold id and the seconds left (budget 30 s); the answer is dropped.
std::expected<void, CallError> heartbeat(SidecarProcess& process, const std::string& hold_id,
                                         std::int64_t seconds);

}  // namespace ombrel::sidecar
