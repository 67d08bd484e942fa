#include "api/revoke.hpp"

#include <memory>
#include <utility>

#include "api/edge_call.hpp"
#include "core/log/log.hpp"

namespace ombrel::api {

bool revoke_device(const ApiClient& client) {
  auto reply = edge_call_retrying<RevokeResponse>(client, kRevokeFunction, JsonText{"{}"}, kNeedsDeviceToken);
  if (!reply) log::debug(log::target::kApi, "best-effort revoke on unpair: {}", reply.error().code_text());
  return reply.has_value();
}

core::OneShotReceiver<bool> spawn_revoke_device(ApiClient client) {
  auto [sender, receiver] = core::make_oneshot<bool>();
  const auto services = client.services;
  if (!services || !services->spawn) {
    log::debug(log::target::kApi,
               "best-effort revoke on unpair: could not start: nothing runs background calls");
    return std::move(receiver);
  }
  // Held in a shared pointer: the spawn service takes a copyable job.
  auto answer = std::make_shared<core::OneShotSender<bool>>(std::move(sender));
  services->spawn([client = std::move(client), answer] { std::move(*answer).send(revoke_device(client)); });
  return std::move(receiver);
}

}  // namespace ombrel::api
