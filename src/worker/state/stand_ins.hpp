// Stand-ins for records owned by the backend client, which is still being built: its context and its reply
// records. Each carries only what the worker state needs of it today and is replaced by the owner's own
// type when that lands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ombrel::worker {

// Stands in for api::ApiClient: the backend context every backend call is made with.
struct ApiClientStandIn {
  std::string base_url;
  std::optional<std::string> anon_key;
  // Present means paired.
  std::optional<std::string> device_token;
};

// Stands in for api::QuietHours.
struct QuietHoursStandIn {
  std::optional<std::string> timezone;
  std::optional<std::string> start;
  std::optional<std::string> end;
};

// Stands in for api::AtsHoldWindow.
struct AtsHoldWindowStandIn {
  std::uint64_t window_seconds = 1200;
  bool stateless = false;
  bool keepalive_extends = false;
};

// Stands in for api::NeedsYouRow.
struct NeedsYouRowStandIn {
  std::string pick_id;
  std::string company;
  std::string title;
  std::string url;
  std::string ats;
  std::optional<std::string> park_reason;
};

}  // namespace ombrel::worker
