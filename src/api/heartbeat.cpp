/*
 * Counts the portal index rows found for the data directory, then posts that count with the run
 * state, queue figures, error code and version.
 */
#include "api/heartbeat.hpp"

#include <algorithm>

#include "api/edge_call.hpp"
#include "core/identity.hpp"
#include "portal/index.hpp"

namespace ombrel::api {

std::expected<HeartbeatResponse, ApiError> heartbeat(const ApiClient& client, RunState state,
                                                     std::uint32_t queue_depth, std::uint32_t held_count,
                                                     std::optional<std::string> error_code,
                                                     const std::filesystem::path& data_dir) {
  // Read once before the call, so retries resend this count even if the index changes meanwhile.
  const std::size_t rows = portal::load_index(data_dir).size();
  // The count is capped before the cast to 32 bits; casting first could wrap a huge count to a
  // small one.
  const HeartbeatBody body{state,
                           queue_depth,
                           held_count,
                           std::move(error_code),
                           std::string(identity::kVersion),
                           static_cast<std::uint32_t>(std::min<std::size_t>(rows, portal::kMaxIndexRows))};
  return edge_call_retrying<HeartbeatResponse>(client, kHeartbeatFunction, body, kNeedsDeviceToken);
}

}  // namespace ombrel::api
