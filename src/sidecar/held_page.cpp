/*
 * Sends the commands for a page held open by the engine, each naming its hold and running through
 * call under its own budget. submit, apply_edits and enter_wall_code hand the answer to
 * outcome_of, while wall_abandon reports only whether the call succeeded.
 */
#include "sidecar/held_page.hpp"

#include <utility>

#include "sidecar/commands.hpp"

namespace ombrel::sidecar {
namespace {

// An error from call passes through unchanged; an answer that does not read as a RunOutcome
// becomes BadOutcome with the reader's text. BadOutcome therefore means that the engine did
// answer, so the command may already have taken effect.
std::expected<RunOutcome, CallError> outcome_of(std::expected<nlohmann::json, CallError> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  auto outcome = read_run_outcome(*value);
  if (!outcome) return std::unexpected(CallError{CallFailure::BadOutcome, outcome.error().text()});
  return std::move(*outcome);
}

}  // namespace

std::expected<RunOutcome, CallError> submit(SidecarProcess& process, const std::string& hold_id,
                                            const std::optional<SidecarLlm>& llm,
                                            const ProgressHandler& on_progress) {
  SidecarRequest fields;
  fields.hold_id = hold_id;
  fields.llm = llm;
  return outcome_of(call(process, command::kSubmit, std::move(fields), budget::kSubmit, on_progress));
}

std::expected<RunOutcome, CallError> apply_edits(SidecarProcess& process, const std::string& hold_id,
                                                 std::map<std::string, std::string> edits) {
  SidecarRequest fields;
  fields.hold_id = hold_id;
  fields.edits = std::move(edits);
  return outcome_of(call(process, command::kEdits, std::move(fields), budget::kEdits));
}

std::expected<RunOutcome, CallError> enter_wall_code(SidecarProcess& process, const std::string& hold_id,
                                                     const std::string& code) {
  SidecarRequest fields;
  fields.hold_id = hold_id;
  fields.code = code;
  return outcome_of(call(process, command::kWallCode, std::move(fields), budget::kWallCode));
}

std::expected<void, CallError> wall_abandon(SidecarProcess& process, const std::string& hold_id) {
  SidecarRequest fields;
  fields.hold_id = hold_id;
  auto value = call(process, command::kWallAbandon, std::move(fields), budget::kWallAbandon);
  // The answer's content is never looked at, but a result event without a value still fails here
  // as NoResult.
  if (!value) return std::unexpected(std::move(value.error()));
  return {};
}

}  // namespace ombrel::sidecar
