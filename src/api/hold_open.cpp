/*
 * Renders the open request to JSON text first and then hands that finished text to the retrying
 * edge call. The key order is fixed by the order of the writer calls, and every key is followed at
 * once by its one value.
 */
#include "api/hold_open.hpp"

#include "api/backend_paths.hpp"
#include "api/edge_call.hpp"
#include "core/json/free_value.hpp"

namespace ombrel::api {
namespace {

// Writes only the value, so the caller must have written the key just before; an absent text still
// fills that place with null.
void optional_text(json::Writer& writer, const std::optional<std::string>& text) {
  if (text) {
    writer.string(*text);
  } else {
    writer.null();
  }
}

}  // namespace

std::string hold_open_body(const HoldOpenRequest& request) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("pick_id");
  writer.string(request.pick_id);
  writer.key("idempotency_key");
  writer.string(request.idempotency_key);
  writer.key("fields");
  write_hold_fields(writer, request.fields);
  writer.key("resume_filename");
  optional_text(writer, request.resume_filename);
  writer.key("resume_format");
  optional_text(writer, request.resume_format);
  // Here key and value depend on the same test, so an absent id leaves no trace.
  if (request.resume_rendition_id) {
    writer.key("resume_rendition_id");
    writer.string(*request.resume_rendition_id);
  }
  writer.key("gates");
  json::Codec<nlohmann::json>::write(writer, request.gates);
  writer.key("all_gates_pass");
  writer.boolean(request.all_gates_pass);
  writer.key("snapshot_sha256");
  writer.string(request.snapshot_sha256);
  writer.end_object();
  return out;
}

std::expected<HoldOpenResponse, ApiError> open_hold(const ApiClient& client, const HoldOpenRequest& request) {
  return edge_call_retrying<HoldOpenResponse>(client, kHoldOpenFunction, JsonText{hold_open_body(request)},
                                              kNeedsDeviceToken);
}

}  // namespace ombrel::api
