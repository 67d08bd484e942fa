#include "api/revoke.hpp"

#include <system_error>

#include "api/edge_call.hpp"
#include "core/log/log.hpp"
#include "core/runtime/named_thread.hpp"

namespace ombrel::api {

void revoke_device(const ApiClient& client) {
  auto reply = edge_call_retrying<RevokeResponse>(client, kRevokeFunction, JsonText{"{}"}, kNeedsDeviceToken);
  if (!reply) log::debug(log::target::kApi, "best-effort revoke on unpair: {}", reply.error().code_text());
}

void spawn_revoke_device(ApiClient client) {
  const auto services = client.services;
  if (services && services->spawn) {
    services->spawn([client = std::move(client)] { revoke_device(client); });
    return;
  }
  try {
    core::spawn_thread("revoke", [client = std::move(client)] { revoke_device(client); }).detach();
  } catch (const std::system_error& error) {
    log::debug(log::target::kApi, "best-effort revoke on unpair: could not start: {}", error.what());
  }
}

}  // namespace ombrel::api
