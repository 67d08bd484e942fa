/*
 * Calls named backend procedures on behalf of the user session. The public calls pack their
 * arguments into a body for session_rpc, which obtains an access token and passes both to rpc.
 * From there rpc_attempt builds and sends the request and sorts the answer into a 2xx body or an
 * ApiError. Parsing happens back in rpc, where a body that does not fit the reply type becomes an
 * error through rpc_contract_mismatch.
 */
#include "api/rpc.hpp"

#include "api/backend_paths.hpp"
#include "core/log/log.hpp"

namespace ombrel::api {

namespace {

// Members are filled by position in answer_parked_question, so their order here matters there; the
// order on the wire is set separately by json_record.
struct AnswerBody {
  std::string p_pick_id;
  std::string p_answer_value;
  bool p_remember = true;
  bool p_free_text = false;
  std::optional<std::string> p_question_id;

  static constexpr auto json_record() {
    using B = AnswerBody;
    // Keys in ascending order, as every procedure body is written.
    return json::record("AnswerBody", json::required("p_answer_value", &B::p_answer_value),
                        json::required("p_free_text", &B::p_free_text),
                        json::required("p_pick_id", &B::p_pick_id),
                        json::optional("p_question_id", &B::p_question_id).omit_when_empty(),
                        json::required("p_remember", &B::p_remember));
  }
};

struct PickBody {
  std::string p_pick_id;
  static constexpr auto json_record() {
    return json::record("PickBody", json::required("p_pick_id", &PickBody::p_pick_id));
  }
};

}  // namespace

std::expected<PostgrestErrorBody, json::Error> read_postgrest_error(std::string_view body) {
  return json::read<PostgrestErrorBody>(body);
}

// A body that is not valid JSON, has no message or has one like "permission denied" gives
// kInternal, so the caller gets a code in every case.
std::string rpc_error_code(std::string_view body) {
  auto error = read_postgrest_error(body);
  if (error && error->message && error->message->size() >= 2 && error->message->starts_with("E_")) {
    return *error->message;
  }
  return std::string(kInternal);
}

namespace detail {

std::expected<std::string, ApiError> rpc_attempt(const ApiClient& client, std::string_view name,
                                                 const std::string& body, std::string_view access_token) {
  const std::string call = fmt::format("rpc {}", name);
  // Checked before the token is put into a header, so a base that is not allowed never receives
  // it.
  if (!base_allowed(client, call)) return std::unexpected(ApiError::unreachable());
  const std::string path = rpc_path(name);
  // The size cap depends on the path, so each procedure can have its own.
  HttpRequest request{.method = "POST", .url = client.base + path, .max_body = reply_limit(path)};
  // Room for every header up front: a growing list would leave moved-from copies of the token behind.
  request.headers.reserve(3);
  request.headers.push_back({"Authorization", "Bearer " + std::string(access_token)});
  if (client.anon_key) request.headers.push_back({"apikey", *client.anon_key});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body;
  auto answer = send_wiped(client, request, call);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status >= 200 && answer->status <= 299) {
    // Reported as a contract mismatch before rpc tries to parse the body, which would otherwise
    // fail with a misleading JSON error.
    if (answer->body_over_limit) {
      return std::unexpected(
          contract_mismatch(call, fmt::format("the body is larger than {} bytes", request.max_body)));
    }
    return std::move(answer->body);
  }
  // A refusal's body past the limit arrives empty: E_INTERNAL.
  std::string code = rpc_error_code(answer->body);
  log::info(log::target::kApi, "rpc {}: {} {}", name, answer->status, code);
  // The status goes along with the code because session_rpc recognises an expired session by a
  // coded error with status 401.
  return std::unexpected(ApiError::coded(std::move(code), answer->status));
}

ApiError rpc_contract_mismatch(std::string_view name, const json::Error& error) {
  return contract_mismatch(fmt::format("rpc {}", name), error);
}

}  // namespace detail

std::expected<std::vector<NeedsYouRow>, ApiError> needs_you_list(const ApiClient& client) {
  // The procedure takes no arguments but still gets a JSON object as its body.
  return session_rpc<std::vector<NeedsYouRow>>(client, kNeedsYouListProcedure, JsonText{"{}"});
}

std::expected<AnswerParkedResponse, ApiError> answer_parked_question(
    const ApiClient& client, std::string_view pick_id, std::string_view answer_value,
    std::optional<std::string_view> question_id) {
  // By position, true is p_remember and false is p_free_text. An absent question id stays nullopt,
  // which drops its key from the body.
  AnswerBody body{std::string(pick_id), std::string(answer_value), true, false, std::nullopt};
  if (question_id) body.p_question_id = std::string(*question_id);
  return session_rpc<AnswerParkedResponse>(client, kAnswerParkedProcedure, body);
}

std::expected<PicksRow, ApiError> skip_pick(const ApiClient& client, std::string_view pick_id) {
  // Differs from hand_off_pick only in the procedure name; body and reply type are shared.
  return session_rpc<PicksRow>(client, kSkipPickProcedure, PickBody{std::string(pick_id)});
}

std::expected<PicksRow, ApiError> hand_off_pick(const ApiClient& client, std::string_view pick_id) {
  return session_rpc<PicksRow>(client, kHandOffPickProcedure, PickBody{std::string(pick_id)});
}

}  // namespace ombrel::api
