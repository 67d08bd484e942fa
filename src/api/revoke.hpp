// The revoke after an unpair: asks the backend, best effort, to forget this computer's device token.
// Its outcome changes nothing locally; only a stop that must give a device back waits for it.
//
//   spawn_revoke_device(copy)   starts the revoke on its own with a copy of the backend context; the
//                               receiver tells whether the backend confirmed it
//   revoke_device(client)       the revoke itself: up to 6 attempts; a failure is one debug line
#pragma once

#include <string>
#include <string_view>

#include "api/backend_paths.hpp"
#include "api/client.hpp"
#include "core/json/record.hpp"
#include "core/runtime/oneshot.hpp"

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

// Posts {} with the client's device token, retrying transport failures, 429 and 5xx. True when the backend
// answered with a revoke record.
bool revoke_device(const ApiClient& client);

// Runs revoke_device with this copy through the client's spawn service (the runtime's command pool);
// without one it is only logged at debug level. The copy keeps the token it was taken with, whatever
// happens to the worker state's context afterwards. The receiver gets revoke_device's answer; it reports
// Closed when the revoke could not be started. Dropping it leaves the revoke to run alone.
core::OneShotReceiver<bool> spawn_revoke_device(ApiClient client);

}  // namespace ombrel::api
