// The receipt call, edge function worker-receipt: a finished run's receipt (the engine's own result,
// completed by the worker) and the receipt of a pick handed to the person. Both bodies are free JSON
// objects written with their keys in ascending byte order.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/api_error.hpp"
#include "api/client.hpp"
#include "core/json/record.hpp"

namespace ombrel::api {

struct ReceiptResponse {
  std::string receipt_id;
  // Signed storage link for the page snapshot.
  std::optional<std::string> upload_url;

  static constexpr auto json_record() {
    return json::record("ReceiptResponse", json::required("receipt_id", &ReceiptResponse::receipt_id),
                        json::optional("upload_url", &ReceiptResponse::upload_url));
  }
};

struct HandoffReceiptResponse {
  bool ok = false;
  bool replayed = false;
  std::optional<std::string> pick_id;
  std::optional<std::string> status;

  static constexpr auto json_record() {
    using R = HandoffReceiptResponse;
    return json::record("HandoffReceiptResponse", json::required("ok", &R::ok),
                        json::defaulted("replayed", &R::replayed), json::optional("pick_id", &R::pick_id),
                        json::optional("status", &R::status));
  }
};

// Up to 6 attempts with the same body.
std::expected<ReceiptResponse, ApiError> post_receipt(const ApiClient& client, const nlohmann::json& body);
std::expected<HandoffReceiptResponse, ApiError> post_handoff_receipt(const ApiClient& client,
                                                                     const nlohmann::json& body);

}  // namespace ombrel::api
