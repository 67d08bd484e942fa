/*
 * Sends an action to the state endpoint and decodes the answer, with retries or in a single
 * attempt; both ways build the same body.
 */
#include "api/queue_state.hpp"

#include "api/backend_paths.hpp"
#include "api/edge_call.hpp"

namespace ombrel::api {

std::expected<StateAnswer, ApiError> queue_state(const ApiClient& client, std::string_view action,
                                                 const BeforeRetry& before_retry) {
  // Only the action is filled in, so source keeps its default, "worker".
  return edge_call_retrying<StateAnswer>(client, kQueueStateFunction, QueueStateRequest{std::string(action)},
                                         kNeedsDeviceToken, before_retry);
}

std::expected<StateAnswer, ApiError> queue_state_once(const ApiClient& client, std::string_view action) {
  return edge_call<StateAnswer>(client, kQueueStateFunction, QueueStateRequest{std::string(action)},
                                kNeedsDeviceToken);
}

}  // namespace ombrel::api
