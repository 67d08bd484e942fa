/*
 * Reads run outcomes by turning a JSON value back into text for the text reader.
 */
#include "sidecar/outcome.hpp"

namespace ombrel::sidecar {

std::expected<RunOutcome, json::Error> read_run_outcome(const nlohmann::json& value) {
  // Invalid UTF-8 is replaced, because a strict dump would throw.
  return read_run_outcome_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::expected<RunOutcome, json::Error> read_run_outcome_text(std::string_view text) {
  return json::read<RunOutcome>(text);
}

}  // namespace ombrel::sidecar
