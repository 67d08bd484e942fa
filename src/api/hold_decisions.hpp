// The phone's decisions on open holds, edge function worker-hold/decision: what the person (or the
// server) decided about each hold, with the e-mail codes and reviewer edits the phone relayed for it.
//
//   auto answer = api::hold_decisions(client, hold_ids, 25);   // one attempt; the server may wait 25 s
//   if (answer) for (const auto& decision : answer->decisions) ...
//
// One attempt only: a failure goes back to the caller at once (the decision poller waits and asks again,
// the hold runner asks again on its next pass). A decision, a relay or an edit with a key given twice or
// a required key missing makes the whole answer malformed; each record also reads from an array of its
// values in declared order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.hpp"
#include "api/client.hpp"
#include "core/json/record.hpp"

namespace ombrel::api {

// The decision statuses the worker acts on; any other text is carried and left alone.
namespace decision_status {
inline constexpr std::string_view kSkipped = "skipped";
inline constexpr std::string_view kApproved = "approved";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kParked = "parked";
inline constexpr std::string_view kClosed = "closed";
inline constexpr std::string_view kAbandoned = "abandoned";
}  // namespace decision_status

// The relay types the worker takes; a relay of another type is ignored.
inline constexpr std::string_view kWallCodeRelayType = "wall_code";
inline constexpr std::string_view kEditsRelayType = "edits";

// An e-mail code the person typed on the phone for a hold waiting at a code wall.
struct WallCodeRelay {
  std::string type;
  // Passed to the page unchanged; never logged.
  std::string code;

  bool operator==(const WallCodeRelay&) const = default;

  static constexpr auto json_record() {
    return json::record("WallCodeRelay", json::required("type", &WallCodeRelay::type),
                        json::required("code", &WallCodeRelay::code));
  }
};

// One reviewer edit: a new value for a field of the held form, found on the page by its label.
struct EditRelay {
  std::string edit_id;
  // Carried, not used by the worker.
  std::string field_id;
  std::optional<std::string> element_id;
  std::int64_t ordinal = 0;
  std::string label;
  std::string value;

  bool operator==(const EditRelay&) const = default;

  static constexpr auto json_record() {
    using R = EditRelay;
    return json::record("EditRelay", json::required("edit_id", &R::edit_id),
                        json::required("field_id", &R::field_id),
                        json::optional("element_id", &R::element_id), json::required("ordinal", &R::ordinal),
                        json::required("label", &R::label), json::required("value", &R::value));
  }
};

// The reviewer edits relayed with one decision, in the person's order.
struct EditsRelay {
  std::string type;
  std::vector<EditRelay> edits;

  bool operator==(const EditsRelay&) const = default;

  static constexpr auto json_record() {
    return json::record("EditsRelay", json::required("type", &EditsRelay::type),
                        json::required("edits", &EditsRelay::edits));
  }
};

// The state of one hold as the server sees it.
struct Decision {
  std::string hold_id;
  // The key of the worker's held-pick map.
  std::string pick_id;
  std::string status;
  // RFC 3339; an unreadable text leaves the held pick's deadline as it was.
  std::string expires_at;
  std::int64_t refill_count = 0;
  bool decided = false;
  std::optional<WallCodeRelay> wall_code;
  std::optional<EditsRelay> edits;

  // Whether the decision relays at least one reviewer edit (whatever the relay's type).
  bool carries_edits() const { return edits && !edits->edits.empty(); }
  bool operator==(const Decision&) const = default;

  static constexpr auto json_record() {
    using R = Decision;
    return json::record(
        "Decision", json::required("hold_id", &R::hold_id), json::required("pick_id", &R::pick_id),
        json::required("status", &R::status), json::required("expires_at", &R::expires_at),
        json::defaulted("refill_count", &R::refill_count), json::required("decided", &R::decided),
        json::optional("wall_code", &R::wall_code), json::optional("edits", &R::edits));
  }
};

struct DecisionResponse {
  // RFC 3339.
  std::string server_now;
  std::vector<Decision> decisions;

  bool operator==(const DecisionResponse&) const = default;

  static constexpr auto json_record() {
    return json::record("DecisionResponse", json::required("server_now", &DecisionResponse::server_now),
                        json::required("decisions", &DecisionResponse::decisions));
  }
};

// The body: {"hold_ids": [...], "max_wait_seconds": n}.
struct HoldDecisionRequest {
  std::vector<std::string> hold_ids;
  // How long the server may keep the request open while nothing changes.
  std::uint32_t max_wait_seconds = 0;

  static constexpr auto json_record() {
    return json::record("HoldDecisionRequest", json::required("hold_ids", &HoldDecisionRequest::hold_ids),
                        json::required("max_wait_seconds", &HoldDecisionRequest::max_wait_seconds));
  }
};

// The decision poller lets the server wait this long; the hold runner's own look does not wait.
inline constexpr std::uint32_t kDecisionLongPollSeconds = 25;

std::expected<DecisionResponse, ApiError> hold_decisions(const ApiClient& client,
                                                         std::vector<std::string> hold_ids,
                                                         std::uint32_t max_wait_seconds);

}  // namespace ombrel::api
