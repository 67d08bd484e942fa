// The revoke of a device: asks the backend to forget one device token of this computer. One attempt; the
// give-back that sends it (worker/pairing/give_back.hpp) decides when to try again.
//
//   auto outcome = revoke_device(client.outside_pairing(token));
//   outcome.confirmed() / outcome.token_invalid() / outcome.error
#pragma once

#include <optional>
#include <string>

#include "api/api_error.hpp"
#include "api/backend_paths.hpp"
#include "api/client.hpp"
#include "core/json/record.hpp"

namespace ombrel::api {

// Read and dropped.
struct RevokeResponse {
  bool revoked = false;
  std::string server_now;

  static constexpr auto json_record() {
    return json::record("RevokeResponse", json::required("revoked", &RevokeResponse::revoked),
                        json::required("server_now", &RevokeResponse::server_now));
  }
};

struct RevokeOutcome {
  // None: the backend answered with a revoke record.
  std::optional<ApiError> error;

  bool confirmed() const { return !error.has_value(); }
  // The backend no longer takes the token: nothing is left to revoke.
  bool token_invalid() const { return error && error->rejects_device_token(); }
  // Given back either way.
  bool done() const { return confirmed() || token_invalid(); }
};

// Posts {} with the client's device token, once; the client's stop ends it. A failure is one debug line
// "revoke: {}" with its error code.
RevokeOutcome revoke_device(const ApiClient& client);

}  // namespace ombrel::api
