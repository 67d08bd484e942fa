// The filled form fields as the backend receives them under "fields" of worker-hold/open and
// worker-hold/refill. The record is the engine's (`sidecar::HoldField`, read from a run's
// outcome); this is its backend form.
//
// Compact, keys in the record's order. display_value, bank_value and refusal_reason are always
// written (null when empty); chosen_option, bank_key, confidence and quote only when they hold a
// value; a confidence that is not finite is written as null. Writing never fails.
#pragma once

#include <string>
#include <vector>

#include "core/json/writer.hpp"
#include "sidecar/outcome.hpp"

namespace ombrel::api {

using HoldField = sidecar::HoldField;

// Appends the JSON array of the fields ("[]" for none), e.g. after the caller's key "fields".
void write_hold_fields(json::Writer& writer, const std::vector<HoldField>& fields);
// The array alone, as compact text.
std::string hold_fields_json(const std::vector<HoldField>& fields);

}  // namespace ombrel::api
