/*
 * Posts both kinds of receipt to one edge function, with retries; the calls differ only in the
 * reply record they expect.
 */
#include "api/receipt.hpp"

#include "api/backend_paths.hpp"
#include "api/edge_call.hpp"
#include "core/json/free_value.hpp"

namespace ombrel::api {

std::expected<ReceiptResponse, ApiError> post_receipt(const ApiClient& client, const nlohmann::json& body) {
  // The body is serialised once, before the first attempt, so a retry does not depend on writing
  // the JSON again.
  return edge_call_retrying<ReceiptResponse>(client, kReceiptFunction, JsonText{json::write(body)},
                                             kNeedsDeviceToken);
}

std::expected<HandoffReceiptResponse, ApiError> post_handoff_receipt(const ApiClient& client,
                                                                     const nlohmann::json& body) {
  return edge_call_retrying<HandoffReceiptResponse>(client, kReceiptFunction, JsonText{json::write(body)},
                                                    kNeedsDeviceToken);
}

}  // namespace ombrel::api
