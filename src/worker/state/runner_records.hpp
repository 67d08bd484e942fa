// The job runner's records kept in the worker state: open holds, refills, closed holds waiting for their
// browser to close, relays from the phone, open hand-off browsers and the panel's rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/hold_decisions.hpp"
#include "core/runtime/clock.hpp"
#include "records/pick.hpp"
#include "sidecar/outcome.hpp"

namespace ombrel::worker {

// One open server hold: the filled form waits in its engine browser for the person's decision.
struct HeldPick {
  records::PullPick pick;
  // The server's hold id.
  std::string hold_id;
  std::vector<sidecar::HoldField> fields;
  // The engine's handle of the held page, sent as hold_id in engine commands.
  std::string engine_hold_id;
  std::optional<std::string> resume_filename;
  std::optional<std::string> resume_format;
  std::int64_t refill_count = 0;
  // The engine slot whose browser keeps the page.
  std::size_t slot = 0;
  // The submit's result kept while the hold waits at an e-mail code wall.
  std::optional<sidecar::RunOutcome> kept_result;
  core::WallTime expires_at{};
  // The deadline of the e-mail code wall the hold waits at after its submit.
  std::optional<core::WallTime> code_deadline;
  bool awaiting_code = false;
  // The held review page is gone (window ran out, or the submit met a code wall).
  bool engine_closed = false;
  // Reviewer edits are being applied to the page right now.
  bool applying_edits = false;
  // Until then the panel shows that an edit was saved on the page.
  std::optional<core::WallTime> edited_until;
  std::unordered_set<std::string> applied_edit_ids;
};

// A hold to be filled again, after which its server hold is renewed.
struct RefillEntry {
  records::PullPick pick;
  std::string hold_id;
  std::int64_t refill_count = 0;
  // The hold expired while this computer was away.
  bool offline = false;
  // A run of this refill has reached the engine.
  bool started = false;
  // Engine runs of it that failed so far; the refill is given up after a few, and is not tried again
  // before `retry_at`, so a refill that keeps failing, or cannot start, neither runs on every pass nor
  // holds up new fills. A run that could not start is no failure.
  std::uint32_t failed_runs = 0;
  core::MonoTime retry_at{};
  // Its wait for a free browser was logged (once, until a run of it starts).
  bool waiting_logged = false;
};

// How a held pick ended on this computer, in this order.
enum class ClosedKind : std::uint8_t { Skipped, TimedOut, Refilling, Closed, Unpaired, CodePaused };

// An ended hold waiting for its browser to be given up.
struct ClosedHold {
  HeldPick held;
  ClosedKind kind = ClosedKind::Closed;
};

// An e-mail code relayed from the phone for a hold waiting at a code wall.
struct RelayedCode {
  std::string pick_id;
  std::string hold_id;
  std::string code;
};

// One reviewer edit relayed from the phone.
using EditRelay = api::EditRelay;

// Reviewer edits waiting to be applied to one hold.
struct PendingEdits {
  std::string pick_id;
  std::string hold_id;
  std::vector<EditRelay> edits;
};

// One pick handed to the person in an engine browser that is still open.
struct HandoffEntry {
  std::string pick_id;
  std::string company;
  std::string title;
  std::optional<std::string> hold_id;
  core::MonoTime started{};
  std::size_t slot = 0;
};

// What a receipt reports: a finished run, or a pick handed to the person.
enum class ReceiptKind : std::uint8_t { Run, Handoff };

// A receipt the backend has not taken yet. It keeps the exact body that was sent, idempotency key
// included, so every later attempt is the same receipt to the backend; the hold runner tries it again
// on a later pass, and once it is filed it finishes as a first-time filing would (snapshot, row, logs).
struct KeptReceipt {
  ReceiptKind kind = ReceiptKind::Run;
  records::PullPick pick;
  // The body as sent.
  nlohmann::json body;
  // A run receipt's outcome: its snapshot, résumé flag and engine outcome are used once it is filed.
  std::optional<sidecar::RunOutcome> outcome;
  std::optional<std::string> post_click_wall;
  // Filings (each of up to 6 attempts) that failed so far.
  std::uint32_t failures = 0;
  core::MonoTime next_attempt_at{};
  // The code of the last failure: "E_UNREACHABLE", "E_INTERNAL" or the backend's.
  std::string last_error;
  // The person was told that it keeps failing.
  bool shown = false;
};

// The mark of a panel row.
enum class LogMark : std::uint8_t { Receipt, Skipped, Asked, Code };

// One row of today's list (and of the skipped list).
struct LogRow {
  // A fresh version 4 UUID text.
  std::string id;
  // Local time of day, e.g. "9:05a".
  std::string time;
  std::string text;
  LogMark mark = LogMark::Receipt;
  // The company `text` names, as written there: the page sets it apart from the words around it (a name
  // may run right to left).
  std::string company;
};

inline constexpr std::size_t kTodayRowLimit = 200;
inline constexpr std::size_t kSkippedRowLimit = 100;

}  // namespace ombrel::worker
