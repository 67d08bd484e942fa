// The engine commands that act on a page the engine holds open for a hold: submit it, write reviewer
// edits into it, enter an e-mail code at the wall a submit met, and give a code wall up. Each names the
// page by the engine's own hold id and answers with a RunOutcome (the give-up's answer is dropped).
//
//   auto loan = acquire_slot(pool, held.slot);
//   auto outcome = sidecar::submit(loan->process(), held.engine_hold_id, llm, on_progress);
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>

#include "sidecar/call.hpp"
#include "sidecar/outcome.hpp"
#include "sidecar/request.hpp"

namespace ombrel::sidecar {

// "submit" (budget 600 s) with the backend context for the engine's own calls when there is one.
std::expected<RunOutcome, CallError> submit(SidecarProcess& process, const std::string& hold_id,
                                            const std::optional<SidecarLlm>& llm,
                                            const ProgressHandler& on_progress = {});

// "edits" (budget 180 s): each field label to its new value.
std::expected<RunOutcome, CallError> apply_edits(SidecarProcess& process, const std::string& hold_id,
                                                 std::map<std::string, std::string> edits);

// "wall_code" (budget 180 s): the code as the person typed it; it goes to the engine only.
std::expected<RunOutcome, CallError> enter_wall_code(SidecarProcess& process, const std::string& hold_id,
                                                     const std::string& code);

// "wall_abandon" (budget 60 s); the answer is dropped.
std::expected<void, CallError> wall_abandon(SidecarProcess& process, const std::string& hold_id);

}  // namespace ombrel::sidecar
