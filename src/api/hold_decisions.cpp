/*
 * Moves the hold ids and the wait into one request record and makes a single, non-retrying edge
 * call with it; success and failure both go straight back to the caller.
 */
#include "api/hold_decisions.hpp"

#include <utility>

#include "api/backend_paths.hpp"
#include "api/edge_call.hpp"

namespace ombrel::api {

std::expected<DecisionResponse, ApiError> hold_decisions(const ApiClient& client,
                                                         std::vector<std::string> hold_ids,
                                                         std::uint32_t max_wait_seconds) {
  const HoldDecisionRequest request{std::move(hold_ids), max_wait_seconds};
  return edge_call<DecisionResponse>(client, kHoldDecisionFunction, request, kNeedsDeviceToken);
}

}  // namespace ombrel::api
