/*
 * Moves page images between the worker and its backend through two independent calls that share
 * only the client. One sends the bytes in a single HTTP PUT and reports failure as plain text; the
 * other asks an edge function for a link through the retrying call helper and passes its ApiError
 * on.
 */
#include "api/snapshot.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/backend_paths.hpp"
#include "api/edge_call.hpp"
#include "core/json/free_value.hpp"

namespace ombrel::api {

std::expected<void, std::string> upload_snapshot(const ApiClient& client, std::string_view upload_url,
                                                 std::string_view jpeg) {
  // A disallowed base ends the upload before a request is built, with the same text shape as a
  // transport failure and the fixed kind "other".
  if (!base_allowed(client, "snapshot upload")) {
    return std::unexpected(std::string("snapshot upload could not reach storage: other"));
  }
  HttpRequest request{
      .method = "PUT", .url = storage_url(client, upload_url), .max_body = kStorageReplyLimit};
  request.headers.push_back({"content-type", "image/jpeg"});
  if (client.anon_key) request.headers.push_back({"apikey", *client.anon_key});
  request.body = std::string(jpeg);
  const auto answer = client.http->send(request);
  if (!answer) {
    return std::unexpected(
        fmt::format("snapshot upload could not reach storage: {}", transport_error_kind(answer.error())));
  }
  // Any 2xx counts as stored, so 204 succeeds while 304 or 403 is a rejection. The reply's body is
  // not looked at.
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(fmt::format("snapshot upload rejected: {}", answer->status));
  }
  return {};
}

std::expected<std::optional<std::string>, ApiError> snapshot_url(const ApiClient& client,
                                                                 const std::string& hold_id) {
  std::string body;
  json::Writer writer(body);
  writer.begin_object();
  writer.key("hold_id");
  writer.string(hold_id);
  writer.end_object();
  auto answer =
      edge_call_retrying<nlohmann::json>(client, kHoldSnapshotUrlFunction, JsonText{body}, kNeedsDeviceToken);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A reply that is no object, or whose "upload_url" is null or a number, is still a success: the
  // caller gets nothing rather than an error.
  if (answer->is_object()) {
    if (const auto found = answer->find("upload_url"); found != answer->end() && found->is_string()) {
      return found->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace ombrel::api
