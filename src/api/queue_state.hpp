// The state endpoint worker-queue/state: pulls the account's worker settings ("pull_config") and tells
// the account about a pause chosen on this computer ("pause", "resume").
//
//   auto settings = api::queue_state(client, api::kPullConfigAction);
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "api/client.hpp"
#include "api/edge_call.hpp"
#include "api/state_records.hpp"
#include "core/json/record.hpp"

namespace ombrel::api {

inline constexpr std::string_view kPullConfigAction = "pull_config";
inline constexpr std::string_view kPauseAction = "pause";
inline constexpr std::string_view kResumeAction = "resume";

// {"action": ..., "source": "worker"}, keys in this order.
struct QueueStateRequest {
  std::string action;
  std::string source = "worker";

  static constexpr auto json_record() {
    return json::record("QueueStateRequest", json::required("action", &QueueStateRequest::action),
                        json::required("source", &QueueStateRequest::source));
  }
};

// Up to 6 attempts; no idempotency key. Without a device token it fails at once and sends nothing. The
// answer is read field by field (api/state_records.hpp). `before_retry` hears of each attempt that failed
// and is made again.
std::expected<StateAnswer, ApiError> queue_state(const ApiClient& client, std::string_view action,
                                                 const BeforeRetry& before_retry = {});
// One attempt, for a caller that paces its own tries.
std::expected<StateAnswer, ApiError> queue_state_once(const ApiClient& client, std::string_view action);

}  // namespace ombrel::api
