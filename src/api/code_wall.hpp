// Reporting an e-mail code wall, edge function worker-hold/code-wall: an approved hold's submit stopped
// at a page that asks for a code the job site sent by e-mail; the server then lets the person type it on
// the phone until the code window closes.
//
//   auto wall = api::report_code_wall(client, hold_id, api::new_idempotency_key());
//   if (wall) deadline = core::parse_rfc3339(wall->code_expires_at);
//
// Up to 6 attempts (transport failures, 429, 5xx), every one with the same idempotency key.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "api/client.hpp"
#include "core/json/record.hpp"

namespace ombrel::api {

inline constexpr std::string_view kEmailCodeWall = "email_code_wall";

// The body: hold_id, idempotency_key, wall, in this order.
struct CodeWallRequest {
  std::string hold_id;
  std::string idempotency_key;
  std::string wall = std::string(kEmailCodeWall);

  static constexpr auto json_record() {
    return json::record("CodeWallRequest", json::required("hold_id", &CodeWallRequest::hold_id),
                        json::required("idempotency_key", &CodeWallRequest::idempotency_key),
                        json::required("wall", &CodeWallRequest::wall));
  }
};

struct CodeWallResponse {
  std::string hold_id;
  // Read, not acted on.
  std::string status;
  // RFC 3339: until then the person can send the code.
  std::string code_expires_at;
  // RFC 3339.
  std::string server_now;

  bool operator==(const CodeWallResponse&) const = default;

  static constexpr auto json_record() {
    using R = CodeWallResponse;
    return json::record(
        "CodeWallResponse", json::required("hold_id", &R::hold_id), json::required("status", &R::status),
        json::required("code_expires_at", &R::code_expires_at), json::required("server_now", &R::server_now));
  }
};

std::expected<CodeWallResponse, ApiError> report_code_wall(const ApiClient& client, std::string hold_id,
                                                           std::string idempotency_key);

}  // namespace ombrel::api
