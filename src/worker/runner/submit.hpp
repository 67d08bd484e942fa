// Submitting an approved hold: the person approved the held form on the phone, and the engine that still
// holds it open submits it. The pick then ends with its receipt, or, when the job site answered with an
// e-mail code wall, waits at that wall (its page open, the server told) until the phone relays the code
// or the wall's window closes.
//
//   auto submitted = worker::submit_approved(env, decision.pick_id);   // the hold runner, on "approved"
//   if (!submitted) log::warn(..., "finishing {} failed: {}", decision.pick_id, submitted.error());
//
// "submit" goes only to the slot that still holds the pick, and never to a pick that already waits at a
// code wall: a second approval of the same hold sends nothing.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "worker/runner/runner_env.hpp"

namespace ombrel::worker {

// The panel's status line while the submit runs.
inline constexpr std::string_view kSubmittingLine = "you approved it, submitting";
// The park of an approved pick whose page was lost before its submit finished.
inline constexpr std::string_view kLostPageReason = "the approved page was lost before it could be submitted";

// Submits the approved hold of the pick. Success also when the pick is no longer held or already waits
// at a code wall (nothing is sent), and when the wall report fails (the page is given up and the receipt
// filed). A lost page parks the pick as "engine_error"; the park's failure is the result, and the pick
// stays held, its page marked gone, so the next approval parks it again without an engine.
std::expected<void, std::string> submit_approved(const RunnerEnv& env, std::string_view pick_id);

}  // namespace ombrel::worker
