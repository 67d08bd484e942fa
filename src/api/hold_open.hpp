// The hold opening call, edge function worker-hold/open: a filled form becomes a server hold that the
// person can look at and decide on.
//
//   HoldOpenRequest request = ...;                  // made once; its key is reused by every attempt
//   auto opened = api::open_hold(client, request);  // up to 6 attempts
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/api_error.hpp"
#include "api/client.hpp"
#include "api/hold_field.hpp"
#include "core/json/record.hpp"

namespace ombrel::api {

// Codes with which the server refuses to open a hold.
inline constexpr std::string_view kHoldBudget = "E_HOLD_BUDGET";

struct HoldOpenRequest {
  std::string pick_id;
  std::string idempotency_key;
  std::vector<HoldField> fields;
  // Written as null when absent.
  std::optional<std::string> resume_filename;
  std::optional<std::string> resume_format;
  // Left out when absent.
  std::optional<std::string> resume_rendition_id;
  // The engine's "gates", copied as it is (null when it gave none).
  nlohmann::json gates;
  bool all_gates_pass = false;
  std::string snapshot_sha256;
};

struct HoldOpenResponse {
  std::string hold_id;
  // RFC 3339 texts.
  std::string expires_at;
  std::string server_now;
  // Signed storage link for the page snapshot.
  std::string upload_url;

  static constexpr auto json_record() {
    using R = HoldOpenResponse;
    return json::record("HoldOpenResponse", json::required("hold_id", &R::hold_id),
                        json::required("expires_at", &R::expires_at),
                        json::required("server_now", &R::server_now),
                        json::required("upload_url", &R::upload_url));
  }
};

// The body, keys in this order: pick_id, idempotency_key, fields, resume_filename, resume_format,
// resume_rendition_id (only when given), gates, all_gates_pass, snapshot_sha256.
std::string hold_open_body(const HoldOpenRequest& request);

std::expected<HoldOpenResponse, ApiError> open_hold(const ApiClient& client, const HoldOpenRequest& request);

}  // namespace ombrel::api
