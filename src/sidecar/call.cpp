/*
 * Sends a request line to an engine, then reads the process's events until one settles the
 * request, turning each way it can fail into a CallError. abandon and heartbeat only fill in their
 * keys and go through call; abandon also has to read the answer as a RunOutcome. Events without an
 * id go to whichever call is receiving, so calls on one process must not overlap.
 */
#include "sidecar/call.hpp"

#include <fmt/format.h>

#include "sidecar/commands.hpp"

namespace ombrel::sidecar {

std::string or_adapter_failed(const std::optional<std::string>& code) {
  return code ? *code : std::string(kAdapterFailed);
}

std::expected<nlohmann::json, CallError> call(SidecarProcess& process, std::string_view cmd,
                                              SidecarRequest fields, core::Duration budget,
                                              const ProgressHandler& on_progress) {
  fields.id = new_request_id();
  fields.cmd = std::string(cmd);
  if (auto written = write_request(process.stdin_writer(), fields, kRequestWriteTimeout); !written) {
    return std::unexpected(CallError{CallFailure::WriteFailed, std::move(written.error())});
  }
  const core::Clock& clock = process.clock();
  // Fixed once, so progress events buy no extra time: with a 30 s budget, progress at 29 s still
  // leaves only one second for the answer.
  const core::MonoTime deadline = clock.deadline_after(budget);
  const auto timed_out = [] {
    return std::unexpected(CallError{CallFailure::TimedOut, std::string(kTimedOutText)});
  };
  while (true) {
    // Checked before each receive, so a steady run of queued events cannot carry the loop past the
    // deadline.
    if (clock.now() >= deadline) return timed_out();
    auto next = process.events().receive_until(clock, deadline);
    if (!next) {
      if (next.error() == core::ReceiveError::Closed) {
        return std::unexpected(CallError{CallFailure::ExitedMidJob, std::string(kExitedMidJobText)});
      }
      // Any receive error other than Closed is reported as a timeout.
      return timed_out();
    }
    Event& event = *next;
    // An event without an id belongs to whichever call waits; one of another id is a late answer.
    if (!event.id.empty() && event.id != fields.id) continue;
    if (event.type == event_type::kProgress) {
      if (on_progress) on_progress(event);
    } else if (event.type == event_type::kResult) {
      // A result of JSON null is read as none, so it ends here too.
      if (!event.result) return std::unexpected(CallError{CallFailure::NoResult, std::string(kNoResultText)});
      return std::move(*event.result);
    } else if (event.type == event_type::kError) {
      return std::unexpected(CallError{CallFailure::EngineError,
                                       fmt::format("engine error: {}", or_adapter_failed(event.code))});
    } else if (event.type == event_type::kPong) {
      // A pong without a label is still a success, with null as its value. Other types, such as a
      // ready event, match no branch and the wait goes on.
      return event.label ? nlohmann::json(*event.label) : nlohmann::json(nullptr);
    }
  }
}

std::expected<RunOutcome, CallError> abandon(SidecarProcess& process, const std::string& hold_id,
                                             const std::string& reason) {
  SidecarRequest fields;
  fields.hold_id = hold_id;
  fields.reason = reason;
  auto value = call(process, command::kAbandon, std::move(fields), budget::kAbandon);
  if (!value) return std::unexpected(std::move(value.error()));
  auto outcome = read_run_outcome(*value);
  if (!outcome) return std::unexpected(CallError{CallFailure::BadOutcome, outcome.error().text()});
  return std::move(*outcome);
}

std::expected<void, CallError> heartbeat(SidecarProcess& process, const std::string& hold_id,
                                         std::int64_t seconds) {
  SidecarRequest fields;
  fields.hold_id = hold_id;
  fields.seconds = seconds;
  auto value = call(process, command::kHeartbeat, std::move(fields), budget::kHeartbeat);
  if (!value) return std::unexpected(std::move(value.error()));
  return {};
}

}  // namespace ombrel::sidecar
