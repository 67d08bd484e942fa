/*
 * Reads the account's settings reply so that one bad value costs only its own field. The codec
 * accepts an object or a list; both forms cut out each value's raw text and decode it into the
 * member at that field's index. The index is the position in StateResponse's json_record, and the
 * key table, the duplicate check and the list form all rely on it. A value that won't decode is
 * noted in `unread`, while a failure of the reader itself ends the whole read.
 */
#include "api/state_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json/json.hpp"

namespace ombrel::api {

// The result points into `windows`, so it is good only while that entry exists. With entries "a"
// and "other", "a" gives its own entry and "b" gives "other".
const AtsHoldWindow* site_hold_window(const std::map<std::string, AtsHoldWindow>& windows,
                                      const std::string& ats) {
  auto found = windows.find(ats);
  if (found == windows.end()) found = windows.find(std::string(kOtherAts));
  return found == windows.end() ? nullptr : &found->second;
}

bool StateAnswer::readable(std::string_view key) const {
  return std::none_of(unread.begin(), unread.end(),
                      [&](const UnreadField& field) { return field.key == key; });
}

namespace {

// Taken from the record itself, so a field added there is picked up here. Declared order sets the
// index: "paused" is 0, "poll_interval_seconds" is 8.
constexpr auto kFields = StateResponse::json_record().fields;
constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(kFields)>;
constexpr auto kKeys = std::apply(
    [](const auto&... field) { return std::array<std::string_view, kFieldCount>{field.key...}; }, kFields);

int field_index(std::string_view key) {
  const auto found = std::find(kKeys.begin(), kKeys.end(), key);
  return found == kKeys.end() ? -1 : static_cast<int>(found - kKeys.begin());
}

// One field's own text into its member, under the record's rules (null is "none" only for an optional
// member); the refusal when it can't be read, the member then untouched.
template <typename Member>
std::optional<std::string> read_member(std::string_view text, Member& member) {
  auto value = json::read<Member>(text);
  if (!value) return value.error().message;
  member = std::move(*value);
  return std::nullopt;
}

// Members differ in type, so the run-time index is compared with each compile-time one in turn.
// The trailing `true` ends the fold at the match whether or not the value was refused.
template <std::size_t... I>
std::optional<std::string> read_field(std::size_t index, std::string_view text, StateResponse& out,
                                      std::index_sequence<I...>) {
  std::optional<std::string> refusal;
  (void)((index == I && (refusal = read_member(text, out.*(std::get<I>(kFields).member)), true)) || ...);
  return refusal;
}

template <std::size_t... I>
void reset_field(std::size_t index, StateResponse& out, std::index_sequence<I...>) {
  const StateResponse defaults;
  (void)((index == I &&
          (out.*(std::get<I>(kFields).member) = defaults.*(std::get<I>(kFields).member), true)) ||
         ...);
}

// The reset comes before the check for an earlier entry because a repeated key may already have
// stored its first value. A key that comes three times is listed once, with the first reason.
void mark_unread(StateAnswer& out, std::size_t index, std::string reason) {
  reset_field(index, out.settings, std::make_index_sequence<kFieldCount>{});
  const std::string_view key = kKeys[index];
  if (!out.readable(key)) return;
  out.unread.push_back({std::string(key), std::move(reason)});
}

// The value at the reader, as the field at `index`.
bool take_field(json::Reader& in, StateAnswer& out, std::size_t index) {
  std::string_view text;
  // Skipping moves the reader past the value before it is decoded, so a refused value leaves the
  // reader ready for the next field. False here means the reply itself can't be read on.
  if (!in.skip_value(text)) return false;
  if (auto refusal = read_field(index, text, out.settings, std::make_index_sequence<kFieldCount>{})) {
    mark_unread(out, index, std::move(*refusal));
  }
  return true;
}

bool read_object(json::Reader& in, StateAnswer& out) {
  if (!in.begin_object("struct StateResponse")) return false;
  // One bit per field index, which limits this check to 64 fields.
  std::uint64_t seen = 0;
  std::string_view key;
  for (;;) {
    const json::Step step = in.next_key(key);
    if (step == json::Step::Failed) return false;
    if (step == json::Step::End) return true;
    const int index = field_index(key);
    // Unknown keys are passed over without an entry in `unread`, so new settings from the server
    // do no harm.
    if (index < 0) {
      if (!in.skip_value()) return false;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    // With "held_count" given as 2 and then 5, the second one lands here: the member goes back to
    // 0 and the field is marked unread.
    if ((seen & bit) != 0) {
      // Which of the two the account meant is unknown: neither is taken.
      const std::string reason = fmt::format("duplicate field `{}`", kKeys[static_cast<std::size_t>(index)]);
      if (!in.skip_value()) return false;
      mark_unread(out, static_cast<std::size_t>(index), reason);
      continue;
    }
    seen |= bit;
    if (!take_field(in, out, static_cast<std::size_t>(index))) return false;
  }
}

bool read_list(json::Reader& in, StateAnswer& out) {
  if (!in.begin_array("struct StateResponse")) return false;
  for (std::size_t index = 0;; ++index) {
    const json::Step step = in.next_element();
    if (step == json::Step::Failed) return false;
    if (step == json::Step::End) return true;
    // Position stands for the key, so [true] sets only `paused` and leaves the rest at their
    // defaults. A tenth element refuses the whole reply.
    if (index >= kFieldCount) return in.fail("trailing characters");
    if (!take_field(in, out, index)) return false;
  }
}

}  // namespace

std::expected<StateAnswer, json::Error> read_state_answer(std::string_view body) {
  return json::read<StateAnswer>(body);
}

}  // namespace ombrel::api

namespace ombrel::json {

bool Codec<api::StateAnswer>::read(Reader& in, api::StateAnswer& out) {
  // Clears what an earlier read left, since absent fields are never written and must show their
  // defaults.
  out = {};
  switch (in.peek()) {
    case Next::Object:
      return api::read_object(in, out);
    case Next::Array:
      return api::read_list(in, out);
    case Next::Invalid:
      return false;
    default:
      return in.fail_invalid_type("struct StateResponse");
  }
}

}  // namespace ombrel::json
