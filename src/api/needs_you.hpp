// The needs-you list: the account's picks that wait for the person (parked with an open question,
// a missing résumé, a job-site account wall, or handed off), as the remote procedure
// needs_you_list returns them: a JSON array of NeedsYouRow, each possibly with its open questions
// and answer choices. Read under the strict rules of the JSON layer; the first refusal ends the
// whole reply.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/error.hpp"
#include "core/json/record.hpp"
#include "records/park.hpp"

namespace ombrel::api {

// One answer choice: the same record the engine reports in a park.
using ParkOption = records::ParkOption;

// One open question of a parked pick.
struct NeedsYouQuestion {
  std::string id;
  std::optional<std::string> question_key;
  std::string question_text;
  std::optional<std::string> field_label;
  std::optional<std::string> kind;
  std::optional<std::vector<ParkOption>> options;
  std::optional<bool> options_truncated;
  std::optional<bool> required;
  std::int32_t position = 0;

  bool operator==(const NeedsYouQuestion&) const = default;

  static constexpr auto json_record() {
    using Q = NeedsYouQuestion;
    using json::optional;
    return json::record(
        "NeedsYouQuestion", json::required("id", &Q::id), optional("question_key", &Q::question_key),
        json::required("question_text", &Q::question_text), optional("field_label", &Q::field_label),
        optional("kind", &Q::kind), optional("options", &Q::options),
        optional("options_truncated", &Q::options_truncated), optional("required", &Q::required),
        json::defaulted("position", &Q::position));
  }
};

// One pick waiting for the person.
struct NeedsYouRow {
  std::string pick_id;
  std::string company;
  std::string title;
  std::string url;
  std::string ats;
  std::optional<std::string> park_reason;
  std::optional<std::string> reason_text;
  std::optional<std::string> parked_at;
  std::optional<std::string> question_key;
  std::optional<std::string> question_text;
  std::optional<std::string> kind;
  std::optional<std::vector<ParkOption>> options;
  std::optional<bool> handed_off;
  std::optional<std::string> original_reason_text;
  std::optional<std::string> question_id;
  std::optional<std::uint32_t> open_question_count;
  std::vector<NeedsYouQuestion> questions;
  std::optional<std::string> portal_host;

  bool operator==(const NeedsYouRow&) const = default;

  static constexpr auto json_record() {
    using R = NeedsYouRow;
    using json::optional, json::required;
    return json::record(
        "NeedsYouRow", required("pick_id", &R::pick_id), required("company", &R::company),
        required("title", &R::title), required("url", &R::url), required("ats", &R::ats),
        optional("park_reason", &R::park_reason), optional("reason_text", &R::reason_text),
        optional("parked_at", &R::parked_at), optional("question_key", &R::question_key),
        optional("question_text", &R::question_text), optional("kind", &R::kind),
        optional("options", &R::options), optional("handed_off", &R::handed_off),
        optional("original_reason_text", &R::original_reason_text), optional("question_id", &R::question_id),
        optional("open_question_count", &R::open_question_count), json::defaulted("questions", &R::questions),
        optional("portal_host", &R::portal_host));
  }
};

// The whole reply body of needs_you_list.
std::expected<std::vector<NeedsYouRow>, json::Error> read_needs_you_list(std::string_view body);

}  // namespace ombrel::api
