// Reviewer edits: the person corrected answers of a held form on the phone, and the corrections wait in
// the worker state's edit queue (relays.hpp). The hold runner hands the oldest entry to
// apply_reviewer_edits, which writes the new values into the page the engine still holds, reports to the
// backend which edits took and what the page now reads, and marks the held pick so that the panel shows
// the change. On Workday sites the held page is not edited: the edits are reported as saved, the updated
// pick is fetched, and the hold closes to be filled again from the start.
//
//   if (auto entry = take_first(state->relayed_edits)) worker::apply_reviewer_edits(env, *entry);
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "worker/runner/runner_env.hpp"
#include "worker/state/runner_records.hpp"

namespace ombrel::worker {

// After edits took, the panel shows them as saved on the page for this long (server clock).
inline constexpr std::chrono::seconds kEditedShownFor{4};

// What the page reads back for a field: "" for null, "true"/"false", a string's text, otherwise the
// value's compact JSON.
std::string readback_text(const nlohmann::json& after);

// Applies one entry; every failure is logged and swallowed, the hold stays held (but for Workday's
// refill), and edits not reported stay unremembered so a later relay applies them again.
void apply_reviewer_edits(const RunnerEnv& env, const PendingEdits& entry);

}  // namespace ombrel::worker
