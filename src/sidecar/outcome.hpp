// The outcome of one engine run: the value of a "result" event, read strictly into records.
// A key given twice, a value of a kind the record does not allow, a number out of range or a missing
// required key fails the whole read; nothing is repaired or guessed.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/free_value.hpp"
#include "core/json/json.hpp"
#include "records/park.hpp"

namespace ombrel::sidecar {

// One filled field of the form. Written back out to the backend in this field order.
struct HoldField {
  std::string field_group;
  std::string label;
  std::optional<std::string> display_value;
  std::string source;
  std::optional<std::string> bank_value;
  std::optional<std::string> refusal_reason;
  bool credit_used = false;
  std::optional<std::string> chosen_option;
  std::optional<std::string> bank_key;
  std::optional<double> confidence;
  std::optional<std::string> quote;
  std::int64_t ordinal = 0;

  bool operator==(const HoldField&) const = default;

  static constexpr auto json_record() {
    using json::defaulted, json::optional, json::required;
    using R = HoldField;
    return json::record(
        "HoldField", required("field_group", &R::field_group), required("label", &R::label),
        optional("display_value", &R::display_value), required("source", &R::source),
        optional("bank_value", &R::bank_value), optional("refusal_reason", &R::refusal_reason),
        defaulted("credit_used", &R::credit_used), optional("chosen_option", &R::chosen_option),
        optional("bank_key", &R::bank_key), optional("confidence", &R::confidence),
        optional("quote", &R::quote), required("ordinal", &R::ordinal));
  }
};

// The résumé file the run used.
struct ResumeInfo {
  std::optional<std::string> filename;
  std::optional<std::string> format;
  bool attached = false;

  bool operator==(const ResumeInfo&) const = default;

  static constexpr auto json_record() {
    using json::defaulted, json::optional;
    return json::record("ResumeInfo", optional("filename", &ResumeInfo::filename),
                        optional("format", &ResumeInfo::format),
                        defaulted("attached", &ResumeInfo::attached));
  }
};

// A park's answer choice, under the name the engine's readers have used.
using ParkOption = records::ParkOption;

// The result of one reviewer edit.
struct EditApplyResult {
  std::string label;
  bool ok = false;
  std::string detail;
  nlohmann::json after;  // JSON null when absent

  bool operator==(const EditApplyResult&) const = default;

  static constexpr auto json_record() {
    using json::defaulted, json::required;
    return json::record("EditApplyResult", required("label", &EditApplyResult::label),
                        required("ok", &EditApplyResult::ok), defaulted("detail", &EditApplyResult::detail),
                        defaulted("after", &EditApplyResult::after));
  }
};

// The outcome on the job site's account during the run. Exact lower-case values; "unknown" is a value of
// its own, not a catch-all.
enum class SidecarPortalOutcome : std::uint8_t {
  SignedIn,
  AlreadySignedIn,
  WrongPassword,
  NoAccount,
  Locked,
  Captcha,
  Unknown,
};

constexpr auto json_enum(json::tag<SidecarPortalOutcome>) {
  return json::enumeration<SidecarPortalOutcome>(
      "SidecarPortalOutcome",
      {"signed_in", "already_signed_in", "wrong_password", "no_account", "locked", "captcha", "unknown"});
}

struct SidecarPortalStatus {
  std::string host;
  SidecarPortalOutcome outcome = SidecarPortalOutcome::Unknown;

  bool operator==(const SidecarPortalStatus&) const = default;

  static constexpr auto json_record() {
    return json::record("SidecarPortalStatus", json::required("host", &SidecarPortalStatus::host),
                        json::required("outcome", &SidecarPortalStatus::outcome));
  }
};

struct RunOutcome {
  nlohmann::json engine;  // the engine's own report, kept as it came (null included)
  std::vector<HoldField> fields;
  ResumeInfo resume;
  std::optional<std::string> snapshot_path;
  std::optional<std::string> snapshot_sha256;
  std::optional<records::ParkInfo> park;
  std::optional<std::string> hold_id;
  double seconds_left = 0;
  std::optional<std::string> withdraw_url;
  std::uint64_t duration_ms = 0;
  bool code_wall_open = false;
  bool code_retry = false;
  std::vector<EditApplyResult> edits;
  std::optional<nlohmann::json> handoff_window;  // JSON null counts as none
  std::optional<SidecarPortalStatus> portal_status;

  bool operator==(const RunOutcome&) const = default;

  static constexpr auto json_record() {
    using json::defaulted, json::optional, json::required;
    using R = RunOutcome;
    return json::record("RunOutcome", required("engine", &R::engine), defaulted("fields", &R::fields),
                        required("resume", &R::resume), optional("snapshot_path", &R::snapshot_path),
                        optional("snapshot_sha256", &R::snapshot_sha256), optional("park", &R::park),
                        optional("hold_id", &R::hold_id), defaulted("seconds_left", &R::seconds_left),
                        optional("withdraw_url", &R::withdraw_url), defaulted("duration_ms", &R::duration_ms),
                        defaulted("code_wall_open", &R::code_wall_open),
                        defaulted("code_retry", &R::code_retry), defaulted("edits", &R::edits),
                        optional("handoff_window", &R::handoff_window),
                        optional("portal_status", &R::portal_status));
  }
};

// Reads the value of a "result" event; the failure is the JSON reader's message naming the key or the
// expected kind.
std::expected<RunOutcome, json::Error> read_run_outcome(const nlohmann::json& value);
std::expected<RunOutcome, json::Error> read_run_outcome_text(std::string_view text);

}  // namespace ombrel::sidecar
