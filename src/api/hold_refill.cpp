/*
 * Renders a refill request to JSON text in a fixed key order and passes that text to the retrying
 * edge call, which reads the renewed hold from the answer.
 */
#include "api/hold_refill.hpp"

#include "api/backend_paths.hpp"
#include "api/edge_call.hpp"
#include "core/json/writer.hpp"

namespace ombrel::api {

std::string refill_body(const HoldRefillRequest& request) {
  std::string body;
  json::Writer writer(body);
  writer.begin_object();
  writer.key("hold_id");
  writer.string(request.hold_id);
  writer.key("idempotency_key");
  writer.string(request.idempotency_key);
  // Presence decides, not length: a given but empty list is written as "fields":[], and only an
  // absent one drops the key.
  if (request.fields) {
    writer.key("fields");
    write_hold_fields(writer, *request.fields);
  }
  writer.key("snapshot_sha256");
  writer.string(request.snapshot_sha256);
  writer.end_object();
  return body;
}

std::expected<HoldRefillResponse, ApiError> refill_hold(const ApiClient& client,
                                                        const HoldRefillRequest& request) {
  return edge_call_retrying<HoldRefillResponse>(client, kHoldRefillFunction, JsonText{refill_body(request)},
                                                kNeedsDeviceToken);
}

}  // namespace ombrel::api
