// The user-session remote procedures: POST base + "/rest/v1/rpc/" + name with the session's access
// token, one attempt each; a refusal with HTTP 401 mints a new session and calls once more.
//
//   api::needs_you_list(client)                                   the account's needs-you rows
//   api::answer_parked_question(client, pick, answer, question)   AnswerParkedResponse
//   api::skip_pick(client, pick), api::hand_off_pick(client, pick) PicksRow
//
// A refusal's code is the body's "message" when it starts with "E_" (two characters or more),
// else "E_INTERNAL".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.hpp"
#include "api/client.hpp"
#include "api/edge_call.hpp"
#include "api/needs_you.hpp"
#include "api/session.hpp"
#include "core/json/json.hpp"

namespace ombrel::api {

struct PostgrestErrorBody {
  std::optional<std::string> message;

  static constexpr auto json_record() {
    return json::record("PostgrestErrorBody", json::optional("message", &PostgrestErrorBody::message));
  }
};

std::expected<PostgrestErrorBody, json::Error> read_postgrest_error(std::string_view body);

struct AnswerParkedResponse {
  bool ok = false;
  std::string pick_id;
  std::string status;
  bool replayed = false;
  std::optional<bool> remembered;
  std::optional<std::string> remember_refused;
  std::optional<std::uint32_t> remaining;

  bool operator==(const AnswerParkedResponse&) const = default;

  static constexpr auto json_record() {
    using R = AnswerParkedResponse;
    return json::record(
        "AnswerParkedResponse", json::required("ok", &R::ok), json::required("pick_id", &R::pick_id),
        json::required("status", &R::status), json::defaulted("replayed", &R::replayed),
        json::optional("remembered", &R::remembered),
        json::optional("remember_refused", &R::remember_refused), json::optional("remaining", &R::remaining));
  }
};

// The row of a pick after skip_pick or hand_off_pick.
struct PicksRow {
  std::string id;
  std::string status;
  std::optional<std::string> park_reason;

  bool operator==(const PicksRow&) const = default;

  static constexpr auto json_record() {
    return json::record("PicksRow", json::required("id", &PicksRow::id),
                        json::required("status", &PicksRow::status),
                        json::optional("park_reason", &PicksRow::park_reason));
  }
};

namespace detail {

// One procedure call: the 2xx body, or the failure (logged as the procedure says).
std::expected<std::string, ApiError> rpc_attempt(const ApiClient& client, std::string_view name,
                                                 const std::string& body, std::string_view access_token);
ApiError rpc_contract_mismatch(std::string_view name, const json::Error& error);

}  // namespace detail

// The error code of a refused procedure call.
std::string rpc_error_code(std::string_view body);

template <typename Reply, typename Body>
std::expected<Reply, ApiError> rpc(const ApiClient& client, std::string_view name, const Body& body,
                                   std::string_view access_token) {
  auto answer = detail::rpc_attempt(client, name, detail::serialise(body), access_token);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto reply = json::read<Reply>(*answer);
  if (!reply) return std::unexpected(detail::rpc_contract_mismatch(name, reply.error()));
  return std::move(*reply);
}

template <typename Reply, typename Body>
std::expected<Reply, ApiError> session_rpc(const ApiClient& client, std::string_view name, const Body& body) {
  auto token = ensure_session(client);
  if (!token) return std::unexpected(std::move(token.error()));
  auto first = rpc<Reply>(client, name, body, *token);
  if (first || !first.error().is_coded() || first.error().status() != 401) return first;
  auto minted = mint_session(client);
  if (!minted) return std::unexpected(std::move(minted.error()));
  return rpc<Reply>(client, name, body, *minted);
}

std::expected<std::vector<NeedsYouRow>, ApiError> needs_you_list(const ApiClient& client);
std::expected<AnswerParkedResponse, ApiError> answer_parked_question(
    const ApiClient& client, std::string_view pick_id, std::string_view answer_value,
    std::optional<std::string_view> question_id);
std::expected<PicksRow, ApiError> skip_pick(const ApiClient& client, std::string_view pick_id);
std::expected<PicksRow, ApiError> hand_off_pick(const ApiClient& client, std::string_view pick_id);

}  // namespace ombrel::api
