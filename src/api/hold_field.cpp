/*
 * Turns the filled fields into the JSON array that the open and refill bodies embed. One writer is
 * passed through the helpers, so the order of the calls is the order of the keys, and the two
 * helpers decide whether an absent text becomes null or vanishes with its key.
 */
#include "api/hold_field.hpp"

#include <optional>
#include <string_view>

namespace ombrel::api {

namespace {

void text_or_null(json::Writer& writer, std::string_view key, const std::optional<std::string>& value) {
  writer.key(key);
  if (value) {
    writer.string(*value);
  } else {
    writer.null();
  }
}

// The test comes before the key: a key once written would need a value after it.
void text_if_present(json::Writer& writer, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  writer.key(key);
  writer.string(*value);
}

}  // namespace

void write_hold_fields(json::Writer& writer, const std::vector<HoldField>& fields) {
  writer.begin_array();
  for (const auto& field : fields) {
    writer.begin_object();
    writer.key("field_group");
    writer.string(field.field_group);
    writer.key("label");
    writer.string(field.label);
    text_or_null(writer, "display_value", field.display_value);
    writer.key("source");
    writer.string(field.source);
    text_or_null(writer, "bank_value", field.bank_value);
    text_or_null(writer, "refusal_reason", field.refusal_reason);
    writer.key("credit_used");
    writer.boolean(field.credit_used);
    text_if_present(writer, "chosen_option", field.chosen_option);
    text_if_present(writer, "bank_key", field.bank_key);
    // Tests presence, not value, so a confidence of 0.0 is still written.
    if (field.confidence) {
      writer.key("confidence");
      writer.number(*field.confidence);  // null when not finite
    }
    text_if_present(writer, "quote", field.quote);
    writer.key("ordinal");
    writer.integer(field.ordinal);
    writer.end_object();
  }
  writer.end_array();
}

std::string hold_fields_json(const std::vector<HoldField>& fields) {
  std::string out;
  // The writer appends to the string it was given, so the text must outlive it.
  json::Writer writer(out);
  write_hold_fields(writer, fields);
  return out;
}

}  // namespace ombrel::api
