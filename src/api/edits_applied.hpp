// Reporting reviewer edits that took on the held page, edge function worker-hold/edits-applied: which
// edits the page now shows, and what it reads back for each.
//
//   auto told = api::post_edits_applied(client, hold_id, {{edit_id, readback}}, api::new_idempotency_key());
//
// Up to 6 attempts (transport failures, 429, 5xx), every one with the same idempotency key.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "api/api_error.hpp"
#include "api/client.hpp"
#include "core/json/record.hpp"

namespace ombrel::api {

// One edit that took, with the field's content as read back from the page.
struct AppliedEdit {
  std::string edit_id;
  std::string readback_value;

  bool operator==(const AppliedEdit&) const = default;

  static constexpr auto json_record() {
    return json::record("AppliedEdit", json::required("edit_id", &AppliedEdit::edit_id),
                        json::required("readback_value", &AppliedEdit::readback_value));
  }
};

// The body: hold_id, applied, idempotency_key, in this order.
struct EditsAppliedRequest {
  std::string hold_id;
  std::vector<AppliedEdit> applied;
  std::string idempotency_key;

  static constexpr auto json_record() {
    using R = EditsAppliedRequest;
    return json::record("EditsAppliedRequest", json::required("hold_id", &R::hold_id),
                        json::required("applied", &R::applied),
                        json::required("idempotency_key", &R::idempotency_key));
  }
};

// Only tells success; its values are not used.
struct EditsAppliedResponse {
  bool ok = false;
  std::int64_t applied_count = 0;
  std::string server_now;

  bool operator==(const EditsAppliedResponse&) const = default;

  static constexpr auto json_record() {
    using R = EditsAppliedResponse;
    return json::record("EditsAppliedResponse", json::required("ok", &R::ok),
                        json::required("applied_count", &R::applied_count),
                        json::required("server_now", &R::server_now));
  }
};

std::expected<EditsAppliedResponse, ApiError> post_edits_applied(const ApiClient& client, std::string hold_id,
                                                                 std::vector<AppliedEdit> applied,
                                                                 std::string idempotency_key);

}  // namespace ombrel::api
