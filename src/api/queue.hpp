// The account's pick queue, edge function worker-queue: the long poll that hands picks to this computer
// and the acknowledgement of the picks it took.
//
//   api::pull_queue(client, max_wait_seconds, capacity)   one attempt, no retry: the loop is the retry
//   api::ack_picks(client, pick_ids)                      up to 6 attempts
//
// The pull's answer, PullResponse, also carries what the account wants next of this computer: workshop
// tasks for the résumé subsystem, sealed boxes waiting in the lockbox, the résumé kit, whether a résumé
// is needed, and the server's clock. Any unreadable part makes the whole answer Malformed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/api_error.hpp"
#include "api/client.hpp"
#include "core/json/record.hpp"
#include "core/json/tagged.hpp"
#include "records/pick.hpp"
#include "records/pick_json.hpp"

namespace ombrel::api {

// Send the extracted text of the résumé file whose content has this SHA-256, for the workshop.
struct WorkshopText {
  std::string workshop_id;
  std::string rendition_sha256;

  bool operator==(const WorkshopText&) const = default;

  static constexpr auto json_record() {
    return json::record("WorkshopText", json::required("workshop_id", &WorkshopText::workshop_id),
                        json::required("rendition_sha256", &WorkshopText::rendition_sha256));
  }
};

// Fetch the rewritten document of the workshop and add it to the kit.
struct WorkshopFile {
  std::string workshop_id;

  bool operator==(const WorkshopFile&) const = default;

  static constexpr auto json_record() {
    return json::record("WorkshopFile", json::required("workshop_id", &WorkshopFile::workshop_id));
  }
};

// One workshop task, tagged by "kind" ("workshop_text" or "workshop_file").
using WorkshopTask = std::variant<WorkshopText, WorkshopFile>;

constexpr auto json_variant(json::tag<WorkshopTask>) {
  return json::tagged<WorkshopTask>("WorkshopTask", "kind", {"workshop_text", "workshop_file"});
}

// The id that keeps one task of a workshop running at a time.
const std::string& workshop_id(const WorkshopTask& task);

struct PullResponse {
  std::vector<records::PullPick> picks;
  std::vector<WorkshopTask> tasks;
  std::uint32_t lockbox_pending = 0;
  // None: the answer says nothing about the kit (absent or null).
  std::optional<std::vector<records::ResumeRendition>> resume_kit;
  // Required; only RFC 3339 text moves the clock offset.
  std::string server_now;
  std::optional<bool> resume_needed;

  bool operator==(const PullResponse&) const = default;

  static constexpr auto json_record() {
    using R = PullResponse;
    using json::defaulted, json::optional;
    return json::record("PullResponse", defaulted("picks", &R::picks), defaulted("tasks", &R::tasks),
                        defaulted("lockbox_pending", &R::lockbox_pending),
                        optional("resume_kit", &R::resume_kit), json::required("server_now", &R::server_now),
                        optional("resume_needed", &R::resume_needed));
  }
};

// The pull's body, keys in this order.
struct PullRequest {
  std::uint32_t max_wait_seconds = 0;
  std::uint32_t capacity = 0;

  static constexpr auto json_record() {
    return json::record("PullRequest", json::required("max_wait_seconds", &PullRequest::max_wait_seconds),
                        json::required("capacity", &PullRequest::capacity));
  }
};

// The acknowledgement's body: {"action":"ack","pick_ids":[...]}.
struct AckRequest {
  std::string action = "ack";
  std::vector<std::string> pick_ids;

  static constexpr auto json_record() {
    return json::record("AckRequest", json::required("action", &AckRequest::action),
                        json::required("pick_ids", &AckRequest::pick_ids));
  }
};

struct AckResponse {
  // Picks the backend has acknowledged.
  std::vector<std::string> acked;
  // Picks the backend no longer holds for this computer.
  std::vector<std::string> unknown;
  std::string server_now;

  bool operator==(const AckResponse&) const = default;

  static constexpr auto json_record() {
    return json::record("AckResponse", json::defaulted("acked", &AckResponse::acked),
                        json::defaulted("unknown", &AckResponse::unknown),
                        json::required("server_now", &AckResponse::server_now));
  }
};

// One pull, one attempt. The shared client's time-outs bound the wait for the answer.
std::expected<PullResponse, ApiError> pull_queue(const ApiClient& client, std::uint32_t max_wait_seconds,
                                                 std::uint32_t capacity);

// Acknowledges the picks, with retries; no idempotency key.
std::expected<AckResponse, ApiError> ack_picks(const ApiClient& client, std::vector<std::string> pick_ids);

}  // namespace ombrel::api
