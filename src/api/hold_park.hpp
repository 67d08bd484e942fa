// The park call, edge function worker-hold/park: the worker cannot go on with a pick without the person,
// and tells the backend why and which questions are open.
//
//   HoldParkRequest request{pick.pick_id, api::new_idempotency_key(), park, portal_host};
//   auto parked = api::park_hold(client, request);   // up to 6 attempts, the same key on each
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/api_error.hpp"
#include "api/client.hpp"
#include "core/json/writer.hpp"
#include "records/park.hpp"

namespace ombrel::api {

struct HoldParkRequest {
  std::string pick_id;
  // Made once per logical call (new_idempotency_key) and sent by every attempt.
  std::string idempotency_key;
  // Absent fields are left out of the body; an empty list of choices is sent as [], an absent one not
  // at all.
  records::ParkInfo park;
  // The Workday host of an account wall; closes the body when given.
  std::optional<std::string> portal_host;
};

// The park body, compact, keys in their fixed order: pick_id, idempotency_key, park_reason, the first
// question's text, key and label, blocked_reason, the rest of the first question, tier, draft,
// extra_questions, portal_host.
std::string park_body(const HoldParkRequest& request);

// Entries of the body, each with its key.
void write_options_entry(json::Writer& writer,
                         const std::optional<std::vector<records::ParkOption>>& options);
void write_tier_entry(json::Writer& writer, std::uint8_t tier);
void write_draft_entry(json::Writer& writer, const std::optional<nlohmann::json>& draft);
void write_extra_questions_entry(json::Writer& writer, const std::vector<records::ParkQuestion>& questions);

// Any 2xx answer takes the park; its body is not read.
std::expected<void, ApiError> park_hold(const ApiClient& client, const HoldParkRequest& request);

}  // namespace ombrel::api
