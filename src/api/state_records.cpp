#include "api/state_records.hpp"

#include "core/json/json.hpp"

namespace ombrel::api {

std::expected<StateResponse, json::Error> read_state_response(std::string_view body) {
  return json::read<StateResponse>(body);
}

}  // namespace ombrel::api
