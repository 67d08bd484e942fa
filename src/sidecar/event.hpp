// The engine event line: one JSON object per line on the engine's standard output.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/free_value.hpp"
#include "core/json/json.hpp"

namespace ombrel::sidecar {

namespace event_type {
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kProgress = "progress";
inline constexpr std::string_view kResult = "result";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kPong = "pong";
}  // namespace event_type

struct Event {
  std::string id;  // empty: the event belongs to whichever call waits
  std::string type;
  std::optional<nlohmann::json> result;  // JSON null counts as none
  std::optional<std::string> label;
  std::optional<std::uint32_t> step;
  std::optional<std::uint32_t> of;
  std::optional<std::string> code;

  static constexpr auto json_record() {
    using json::defaulted, json::optional, json::required;
    return json::record("Event", defaulted("id", &Event::id), required("type", &Event::type),
                        optional("result", &Event::result), optional("label", &Event::label),
                        optional("step", &Event::step), optional("of", &Event::of),
                        optional("code", &Event::code));
  }
};

// The line as an event, or nothing when it is not a protocol line (white space around the object is
// allowed; a repeated key, a wrong kind or anything after the object is not).
std::optional<Event> parse_event(std::string_view line);

}  // namespace ombrel::sidecar
