// A backend client of no backend in the pairing of a token, as the start-up builds one from the token it
// read from the keychain. A state's pairing changes after that only through worker::begin_pairing and
// worker::end_pairing.
#pragma once

#include <memory>
#include <optional>

#include "api/client.hpp"

namespace ombrel::testing {

inline api::ApiClient paired_client(core::SecretText device_token) {
  return api::make_api_client("", std::move(device_token), std::nullopt, nullptr,
                              std::make_shared<api::ApiServices>());
}

}  // namespace ombrel::testing
