/*
 * Sends the pull and the acknowledgement to the same edge function, both with the device token;
 * the shape of the body tells them apart.
 */
#include "api/queue.hpp"

#include "api/backend_paths.hpp"
#include "api/edge_call.hpp"

namespace ombrel::api {

const std::string& workshop_id(const WorkshopTask& task) {
  // Both alternatives have a workshop_id, so one generic lambda serves. Its explicit reference
  // return type avoids a copy; the result is valid only while the task lives.
  return std::visit([](const auto& variant) -> const std::string& { return variant.workshop_id; }, task);
}

std::expected<PullResponse, ApiError> pull_queue(const ApiClient& client, std::uint32_t max_wait_seconds,
                                                 std::uint32_t capacity) {
  return edge_call<PullResponse>(client, kQueueFunction, PullRequest{max_wait_seconds, capacity},
                                 kNeedsDeviceToken);
}

std::expected<AckResponse, ApiError> ack_picks(const ApiClient& client, std::vector<std::string> pick_ids) {
  return edge_call_retrying<AckResponse>(client, kQueueFunction, AckRequest{"ack", std::move(pick_ids)},
                                         kNeedsDeviceToken);
}

}  // namespace ombrel::api
