#include "api/revoke.hpp"

#include "api/edge_call.hpp"
#include "core/log/log.hpp"

namespace ombrel::api {

void revoke_device(const ApiClient& client) {
  auto reply = edge_call_retrying<RevokeResponse>(client, kRevokeFunction, JsonText{"{}"}, kNeedsDeviceToken);
  if (!reply) log::debug(log::target::kApi, "best-effort revoke on unpair: {}", reply.error().code_text());
}

void spawn_revoke_device(ApiClient client) {
  const auto services = client.services;
  if (!services || !services->spawn) {
    log::debug(log::target::kApi,
               "best-effort revoke on unpair: could not start: nothing runs background calls");
    return;
  }
  services->spawn([client = std::move(client)] { revoke_device(client); });
}

}  // namespace ombrel::api
