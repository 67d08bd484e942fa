// The heartbeat: tells the backend this worker is alive, what it is doing and how much work it
// holds, and brings back the commands queued for it. One logical call to worker-heartbeat in the
// retrying form; the reply is not interpreted here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.hpp"
#include "api/backend_paths.hpp"
#include "api/client.hpp"
#include "core/json/codec.hpp"
#include "core/json/record.hpp"

namespace ombrel::api {

// The run state the heartbeat sends and the panel shows.
enum class RunState : std::uint8_t { Idle, Filling, Paused, Error };

constexpr auto json_enum(json::tag<RunState>) {
  return json::enumeration<RunState>("RunState", {"idle", "filling", "paused", "error"});
}

// One command the backend queued for this worker. Any type text passes; the task decides.
struct WorkerCommand {
  std::string type;
  std::optional<std::string> pick_id;
  std::optional<std::string> hold_id;
  std::optional<std::int64_t> refill_count;
  std::optional<bool> paused;

  bool operator==(const WorkerCommand&) const = default;

  static constexpr auto json_record() {
    using C = WorkerCommand;
    return json::record("WorkerCommand", json::required("type", &C::type),
                        json::optional("pick_id", &C::pick_id), json::optional("hold_id", &C::hold_id),
                        json::optional("refill_count", &C::refill_count),
                        json::optional("paused", &C::paused));
  }
};

struct HeartbeatResponse {
  std::vector<WorkerCommand> commands;
  bool paused = false;

  bool operator==(const HeartbeatResponse&) const = default;

  static constexpr auto json_record() {
    return json::record("HeartbeatResponse", json::defaulted("commands", &HeartbeatResponse::commands),
                        json::defaulted("paused", &HeartbeatResponse::paused));
  }
};

// The body, keys in this order; error_code only when given.
struct HeartbeatBody {
  RunState state = RunState::Idle;
  std::uint32_t queue_depth = 0;
  std::uint32_t held_count = 0;
  std::optional<std::string> error_code;
  std::string app_version;
  std::uint32_t portal_password_count = 0;

  static constexpr auto json_record() {
    using B = HeartbeatBody;
    return json::record("HeartbeatBody", json::required("state", &B::state),
                        json::required("queue_depth", &B::queue_depth),
                        json::required("held_count", &B::held_count),
                        json::optional("error_code", &B::error_code).omit_when_empty(),
                        json::required("app_version", &B::app_version),
                        json::required("portal_password_count", &B::portal_password_count));
  }
};

// Counts the rows of the job-site index in `data_dir` (at most 500; none when it is missing or
// unreadable) once, then sends the heartbeat with up to 6 attempts.
std::expected<HeartbeatResponse, ApiError> heartbeat(const ApiClient& client, RunState state,
                                                     std::uint32_t queue_depth, std::uint32_t held_count,
                                                     std::optional<std::string> error_code,
                                                     const std::filesystem::path& data_dir);

}  // namespace ombrel::api
