/*
 * Builds the park body piece by piece and sends it through the retrying edge call, reducing the
 * answer to success or error. The small entry helpers write a key and its value together or
 * nothing at all, which lets the builder list optional parts one after another. The first question
 * lies flat in the body, split in a head and a tail, while further questions are objects of their
 * own that share the same tail.
 */
#include "api/hold_park.hpp"

#include <span>
#include <utility>

#include "api/backend_paths.hpp"
#include "api/edge_call.hpp"
#include "core/json/free_value.hpp"
#include "records/json_writers.hpp"

namespace ombrel::api {
namespace {

// An empty text is still given and is written as ""; only an absent one is skipped.
void text_entry(json::Writer& writer, std::string_view key, const std::optional<std::string>& text) {
  if (!text) return;
  writer.key(key);
  writer.string(*text);
}

// A given false is written as false, so the reader can tell it from a flag that was not set.
void flag_entry(json::Writer& writer, std::string_view key, const std::optional<bool>& flag) {
  if (!flag) return;
  writer.key(key);
  writer.boolean(*flag);
}

void number_entry(json::Writer& writer, std::string_view key, const std::optional<std::uint32_t>& number) {
  if (!number) return;
  writer.key(key);
  writer.integer(*number);
}

// The park's first question: its text, key and label, each only when given; the blocked reason follows.
void write_question_head(json::Writer& writer, const records::ParkQuestion& question) {
  text_entry(writer, "question_text", question.question_text);
  text_entry(writer, "question_key", question.question_key);
  text_entry(writer, "field_label", question.field_label);
}

// What a question asks for: its kind, choices, flags and length.
void write_question_tail(json::Writer& writer, const records::ParkQuestion& question) {
  // Shared by the first question and the further ones, so a key added here appears both at the top
  // level of the body and inside each object of extra_questions.
  text_entry(writer, "kind", question.kind);
  // The test keeps the null form of the options entry out of the park body: absent choices leave
  // out the key, an empty list gives [].
  if (question.options) write_options_entry(writer, question.options);
  flag_entry(writer, "options_truncated", question.options_truncated);
  flag_entry(writer, "required", question.required);
  flag_entry(writer, "essay", question.essay);
  number_entry(writer, "max_length", question.max_length);
}

// A further question: its text is always written.
void write_question(json::Writer& writer, const records::ParkQuestion& question) {
  writer.begin_object();
  writer.key("question_text");
  // An absent text becomes "" here, unlike in the head of the first question, where the key would
  // be left out.
  writer.string(question.question_text.value_or(std::string()));
  text_entry(writer, "question_key", question.question_key);
  text_entry(writer, "field_label", question.field_label);
  write_question_tail(writer, question);
  writer.end_object();
}

}  // namespace

void write_options_entry(json::Writer& writer,
                         const std::optional<std::vector<records::ParkOption>>& options) {
  writer.key("options");
  if (options) {
    records::write_options(std::span<const records::ParkOption>(*options), writer);
  } else {
    writer.null();
  }
}

void write_tier_entry(json::Writer& writer, std::uint8_t tier) {
  writer.key("tier");
  // The cast passes the tier as a plain number type, since an 8-bit unsigned integer is usually a
  // character type.
  writer.integer(static_cast<unsigned>(tier));
}

void write_draft_entry(json::Writer& writer, const std::optional<nlohmann::json>& draft) {
  writer.key("draft");
  // A default-made JSON value is null, so an absent draft is written as null when this is called
  // directly.
  json::Codec<nlohmann::json>::write(writer, draft.value_or(nlohmann::json()));
}

void write_extra_questions_entry(json::Writer& writer, const std::vector<records::ParkQuestion>& questions) {
  writer.key("extra_questions");
  writer.begin_array();
  for (const auto& question : questions) write_question(writer, question);
  writer.end_array();
}

std::string park_body(const HoldParkRequest& request) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("pick_id");
  writer.string(request.pick_id);
  writer.key("idempotency_key");
  writer.string(request.idempotency_key);
  const records::ParkInfo& park = request.park;
  writer.key("park_reason");
  writer.string(park.park_reason);
  // The head and the tail are separate calls because blocked_reason stands between them in the key
  // order.
  write_question_head(writer, park.question);
  text_entry(writer, "blocked_reason", park.blocked_reason);
  write_question_tail(writer, park.question);
  if (park.tier) write_tier_entry(writer, *park.tier);
  if (park.draft) write_draft_entry(writer, park.draft);
  if (!park.extra_questions.empty()) write_extra_questions_entry(writer, park.extra_questions);
  text_entry(writer, "portal_host", request.portal_host);
  writer.end_object();
  return out;
}

std::expected<void, ApiError> park_hold(const ApiClient& client, const HoldParkRequest& request) {
  // The body is rendered once, before the retrying call starts, so the idempotency key in it is
  // fixed for the whole call.
  auto parked =
      edge_call_retrying<NoReply>(client, kHoldParkFunction, JsonText{park_body(request)}, kNeedsDeviceToken);
  if (!parked) return std::unexpected(std::move(parked.error()));
  return {};
}

}  // namespace ombrel::api
