/*
 * Posts an empty JSON object through edge_call and keeps only whether it failed and how.
 */
#include "api/revoke.hpp"

#include "api/edge_call.hpp"
#include "core/log/log.hpp"

namespace ombrel::api {

RevokeOutcome revoke_device(const ApiClient& client) {
  auto reply = edge_call<RevokeResponse>(client, kRevokeFunction, JsonText{"{}"}, kNeedsDeviceToken);
  if (reply) return {};
  // Logged before the error is moved out below.
  log::debug(log::target::kApi, "revoke: {}", reply.error().code_text());
  return {std::move(reply.error())};
}

}  // namespace ombrel::api
