// Free-form JSON values (passed through from the backend or the engine unread) as nlohmann::json.
//
// A record field of type nlohmann::json takes any value (null too) under the same strict reading
// rules, nesting limit included; a key given twice in a free-form object keeps the later value.
// It is written back by our writer, object keys in ascending byte order.
//
//   struct EngineEvent {
//     std::string type;
//     nlohmann::json payload;
//     static constexpr auto json_record() {
//       return json::record("EngineEvent", json::required("type", &EngineEvent::type),
//                           json::defaulted("payload", &EngineEvent::payload));
//     }
//   };
#pragma once

#include <nlohmann/json.hpp>

#include "core/json/codec.hpp"

namespace ombrel::json {

template <>
struct Codec<nlohmann::json> {
  static bool read(Reader& in, nlohmann::json& out);
  static void write(Writer& out, const nlohmann::json& value);
};

}  // namespace ombrel::json
