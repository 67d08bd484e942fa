/*
 * Packs the hold id, the edits and the key into one request and posts it through the retrying edge
 * call.
 */
#include "api/edits_applied.hpp"

#include <utility>

#include "api/backend_paths.hpp"
#include "api/edge_call.hpp"

namespace ombrel::api {

std::expected<EditsAppliedResponse, ApiError> post_edits_applied(const ApiClient& client, std::string hold_id,
                                                                 std::vector<AppliedEdit> applied,
                                                                 std::string idempotency_key) {
  // The values follow the struct's field order; swapping the two strings would still compile.
  const EditsAppliedRequest request{std::move(hold_id), std::move(applied), std::move(idempotency_key)};
  return edge_call_retrying<EditsAppliedResponse>(client, kHoldEditsAppliedFunction, request,
                                                  kNeedsDeviceToken);
}

}  // namespace ombrel::api
