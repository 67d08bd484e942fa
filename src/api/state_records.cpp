#include "api/state_records.hpp"

#include "core/json/json.hpp"

namespace ombrel::api {

const AtsHoldWindow* site_hold_window(const std::map<std::string, AtsHoldWindow>& windows,
                                      const std::string& ats) {
  auto found = windows.find(ats);
  if (found == windows.end()) found = windows.find(std::string(kOtherAts));
  return found == windows.end() ? nullptr : &found->second;
}

std::expected<StateResponse, json::Error> read_state_response(std::string_view body) {
  return json::read<StateResponse>(body);
}

}  // namespace ombrel::api
