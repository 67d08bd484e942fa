#include "api/queue_state.hpp"

#include "api/backend_paths.hpp"
#include "api/edge_call.hpp"

namespace ombrel::api {

std::expected<StateResponse, ApiError> queue_state(const ApiClient& client, std::string_view action) {
  return edge_call_retrying<StateResponse>(client, kQueueStateFunction,
                                           QueueStateRequest{std::string(action)}, kNeedsDeviceToken);
}

}  // namespace ombrel::api
