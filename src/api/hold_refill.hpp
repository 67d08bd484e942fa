// The hold refill call, edge function worker-hold/refill: renews a server hold after its form was filled
// again, and tells the worker what the server knows of a hold that expired while it was away.
//
//   HoldRefillRequest request{hold_id, api::new_idempotency_key(), fields, snapshot_sha256};
//   auto renewed = api::refill_hold(client, request);   // up to 6 attempts, the same key on each
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api/api_error.hpp"
#include "api/client.hpp"
#include "api/hold_field.hpp"
#include "core/json/record.hpp"
#include "records/pick.hpp"
#include "records/pick_json.hpp"

namespace ombrel::api {

// Codes with which the server says the hold is no longer there to refill.
inline constexpr std::string_view kHoldNotOpen = "E_HOLD_NOT_OPEN";
inline constexpr std::string_view kHoldNotFound = "E_HOLD_NOT_FOUND";
inline constexpr std::string_view kRefillExhausted = "E_REFILL_EXHAUSTED";

struct HoldRefillRequest {
  std::string hold_id;
  // Made once per logical call (new_idempotency_key) and sent by every attempt.
  std::string idempotency_key;
  // None: the key is left out (an expired hold's recovery has no fields).
  std::optional<std::vector<HoldField>> fields;
  // Always sent; empty when there is no snapshot.
  std::string snapshot_sha256;
};

struct HoldRefillResponse {
  std::string hold_id;
  // RFC 3339 texts.
  std::string expires_at;
  std::string server_now;
  std::uint64_t refill_count = 0;
  // The pick behind the hold, when the server sends it.
  std::optional<records::PullPick> pull_item;

  bool operator==(const HoldRefillResponse&) const = default;

  static constexpr auto json_record() {
    using R = HoldRefillResponse;
    return json::record(
        "HoldRefillResponse", json::required("hold_id", &R::hold_id),
        json::required("expires_at", &R::expires_at), json::required("server_now", &R::server_now),
        json::defaulted("refill_count", &R::refill_count), json::optional("pull_item", &R::pull_item));
  }
};

// The body: hold_id, idempotency_key, fields (only when given), snapshot_sha256, in this order.
std::string refill_body(const HoldRefillRequest& request);

std::expected<HoldRefillResponse, ApiError> refill_hold(const ApiClient& client,
                                                        const HoldRefillRequest& request);

}  // namespace ombrel::api
