/*
 * Turns a hold id and key into one request whose wall field keeps its default, and leaves sending,
 * retries and reply parsing to the edge call.
 */
#include "api/code_wall.hpp"

#include <utility>

#include "api/backend_paths.hpp"
#include "api/edge_call.hpp"

namespace ombrel::api {

std::expected<CodeWallResponse, ApiError> report_code_wall(const ApiClient& client, std::string hold_id,
                                                           std::string idempotency_key) {
  const CodeWallRequest request{std::move(hold_id), std::move(idempotency_key)};
  return edge_call_retrying<CodeWallResponse>(client, kHoldCodeWallFunction, request, kNeedsDeviceToken);
}

}  // namespace ombrel::api
