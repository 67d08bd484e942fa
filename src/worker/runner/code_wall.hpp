// The end of a held pick whose submit has run: its receipt, and the give-up of the e-mail code wall page
// a submit may have stopped at.
//
//   close_wall_browser(env, held, outcome);   // gives the wall page up, then files the submit's receipt
//   file_wall_receipt(env, held, outcome);    // the receipt alone
//
// A receipt that the backend does not take is kept and filed again later (kept_receipts.hpp), so a
// submitted pick always ends with its receipt, however late.
#pragma once

#include "sidecar/outcome.hpp"
#include "worker/runner/runner_env.hpp"
#include "worker/state/runner_records.hpp"

namespace ombrel::worker {

// Files the receipt of the held pick's submit, naming the wall ("captcha", "email_code_wall") the
// outcome parked at. When it is not filed now: the error line "{} was submitted but its receipt was
// refused: {}", the last error code "E_RECEIPT_REFUSED" and the row "Sent, receipt pending · {}".
void file_wall_receipt(const RunnerEnv& env, const HeldPick& held, const sidecar::RunOutcome& outcome);

// Gives up the code-wall page the held pick's submit stopped at ("wall_abandon"; when that fails the
// slot's engine is killed, so no wall page outlives its hold), frees the slot, drops the pick from
// `held` and held_picks.json, and files the receipt of the submit from `kept`. A slot that no longer
// holds the pick is not touched.
void close_wall_browser(const RunnerEnv& env, const HeldPick& held, const sidecar::RunOutcome& kept);

// Drops the pick from `held` and its hold from held_picks.json.
void forget_held(const RunnerEnv& env, const HeldPick& held);

}  // namespace ombrel::worker
