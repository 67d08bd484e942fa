#include "panel/parked_commands.hpp"

#include <fmt/format.h>

#include "api/rpc.hpp"
#include "core/log/log.hpp"
#include "portal/text.hpp"

namespace ombrel::panel {
namespace {

std::string debug_form(const std::optional<bool>& value) {
  if (!value) return "None";
  return *value ? "Some(true)" : "Some(false)";
}

}  // namespace

std::optional<std::string_view> answer_text(std::string_view value) {
  const std::string_view trimmed = portal::trim(value);
  if (trimmed.empty() || trimmed.size() > kMaxAnswerBytes) return std::nullopt;
  return trimmed;
}

Reply answer_parked_question(const app::AppHandle& app, std::string_view pick_id, std::string_view value,
                             const std::optional<std::string>& question_id) {
  const auto answer = answer_text(value);
  if (!answer) return error_reply(kBadRequest);
  const worker::PairedWork work = begin_work(app, "answer_parked_question");
  // It and its retry after a refused session go only while the work's pairing holds.
  const auto asked = work.call([&](const api::ApiClient& client) {
    return api::answer_parked_question(
        client, pick_id, *answer, question_id ? std::optional<std::string_view>(*question_id) : std::nullopt);
  });
  if (!asked) return error_reply(api::kDeviceTokenInvalid);
  const auto& reply = *asked;
  if (!reply) return call_failed(work, reply.error());
  if (!work.holds()) return error_reply(api::kDeviceTokenInvalid);
  log::info(log::target::kLib, "answered parked question: pick={}, remembered={}", reply->pick_id,
            debug_form(reply->remembered));
  refresh_needs_you(work);
  push_state(app);
  return json_reply(*reply);
}

Reply skip_pick(const app::AppHandle& app, std::string_view pick_id) {
  const worker::PairedWork work = begin_work(app, "skip_pick");
  const auto asked = work.call([&](const api::ApiClient& client) { return api::skip_pick(client, pick_id); });
  if (!asked) return error_reply(api::kDeviceTokenInvalid);
  const auto& reply = *asked;
  if (!reply) return call_failed(work, reply.error());
  // Answered for a pairing that has ended: nothing of it is shown to the next one.
  if (!work.holds()) return error_reply(api::kDeviceTokenInvalid);
  refresh_needs_you(work);
  push_state(app);
  return json_reply(*reply);
}

Reply needs_you_list(const app::AppHandle& app) {
  // Its retry after a refused session goes only while the pairing it was asked for holds.
  const worker::PairedWork work = begin_work(app, "needs_you_list");
  const auto asked = work.call([](const api::ApiClient& client) { return api::needs_you_list(client); });
  if (!asked) return error_reply(api::kDeviceTokenInvalid);
  const auto& rows = *asked;
  if (!rows) return call_failed(work, rows.error());
  return json_reply(*rows);
}

}  // namespace ombrel::panel
