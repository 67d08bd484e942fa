// The account's worker settings: the reply of the edge function worker-queue/state and the records
// inside it. Only read, never written. Every field has a default, so {} and [] both read; each field is
// read on its own (read_state_answer), so one the worker can't read leaves the others standing.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/error.hpp"
#include "core/json/record.hpp"
#include "records/pick_json.hpp"

namespace ombrel::api {

// The account's quiet window; the formats are checked only where the window is used.
struct QuietHours {
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<std::string> timezone;

  bool operator==(const QuietHours&) const = default;

  static constexpr auto json_record() {
    return json::record("QuietHours", json::optional("start", &QuietHours::start),
                        json::optional("end", &QuietHours::end),
                        json::optional("timezone", &QuietHours::timezone));
  }
};

// One site family's hold settings.
struct AtsHoldWindow {
  std::int64_t window_seconds = 1200;
  bool stateless = false;
  bool keepalive_extends = false;

  bool operator==(const AtsHoldWindow&) const = default;

  static constexpr auto json_record() {
    return json::record("AtsHoldWindow", json::defaulted("window_seconds", &AtsHoldWindow::window_seconds),
                        json::defaulted("stateless", &AtsHoldWindow::stateless),
                        json::defaulted("keepalive_extends", &AtsHoldWindow::keepalive_extends));
  }
};

// The entry for every site whose application system has none of its own.
inline constexpr std::string_view kOtherAts = "other";

// A site's hold settings: the entry of its application system, else the entry "other" (an entry of its
// own is never passed over, whatever it says); nothing when neither is there.
const AtsHoldWindow* site_hold_window(const std::map<std::string, AtsHoldWindow>& windows,
                                      const std::string& ats);

// A hold the server let expire while this computer was away.
struct ExpiredHold {
  std::string hold_id;
  std::string pick_id;
  std::int64_t refill_count = 0;

  bool operator==(const ExpiredHold&) const = default;

  static constexpr auto json_record() {
    return json::record("ExpiredHold", json::required("hold_id", &ExpiredHold::hold_id),
                        json::required("pick_id", &ExpiredHold::pick_id),
                        json::defaulted("refill_count", &ExpiredHold::refill_count));
  }
};

struct StateResponse {
  bool paused = false;
  // None: the reply carried no kit; an empty list: the kit is empty.
  std::optional<std::vector<records::ResumeRendition>> resume_kit;
  std::optional<std::string> pace_profile;
  bool auto_mode = false;
  std::uint32_t held_count = 0;
  std::optional<QuietHours> quiet_hours;
  // Keyed by applicant-tracking-system name, in byte order; a name given twice keeps the later value.
  std::map<std::string, AtsHoldWindow> ats_hold_windows;
  std::vector<ExpiredHold> expired_holds;
  std::uint64_t poll_interval_seconds = 20;

  bool operator==(const StateResponse&) const = default;

  static constexpr auto json_record() {
    using S = StateResponse;
    using json::defaulted, json::optional;
    return json::record(
        "StateResponse", defaulted("paused", &S::paused), optional("resume_kit", &S::resume_kit),
        optional("pace_profile", &S::pace_profile), defaulted("auto_mode", &S::auto_mode),
        defaulted("held_count", &S::held_count), optional("quiet_hours", &S::quiet_hours),
        defaulted("ats_hold_windows", &S::ats_hold_windows), defaulted("expired_holds", &S::expired_holds),
        defaulted("poll_interval_seconds", &S::poll_interval_seconds));
  }
};

// A field of the answer that could not be read, and the reading's refusal (without its position).
struct UnreadField {
  std::string key;
  std::string reason;

  bool operator==(const UnreadField&) const = default;
};

// The answer as the worker takes it: each field read on its own, so a field that can't be read (a wrong
// type, a value out of range, a key given twice) drops only itself. `settings` holds the fields that read,
// absent ones at their defaults; an unread field holds its default there, and its last value is kept.
struct StateAnswer {
  StateResponse settings;
  // In the order they came.
  std::vector<UnreadField> unread;

  // Whether the field came readable or not at all.
  bool readable(std::string_view key) const;
  bool operator==(const StateAnswer&) const = default;
};

// The whole reply body of worker-queue/state, read field by field. Refused as a whole only when it is not
// one well-formed JSON object (or list of the fields in declared order) with nothing after it.
std::expected<StateAnswer, json::Error> read_state_answer(std::string_view body);

}  // namespace ombrel::api

namespace ombrel::json {

// How a reply is read into a StateAnswer (read_state_answer).
template <>
struct Codec<api::StateAnswer> {
  static bool read(Reader& in, api::StateAnswer& out);
};

}  // namespace ombrel::json
