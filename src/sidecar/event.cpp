/*
 * Reads one engine line into an Event; the reader's error is dropped.
 */
#include "sidecar/event.hpp"

namespace ombrel::sidecar {

std::optional<Event> parse_event(std::string_view line) {
  auto event = json::read<Event>(line);
  if (!event) return std::nullopt;
  return std::move(*event);
}

}  // namespace ombrel::sidecar
