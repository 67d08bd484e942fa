/*
 * Picks the parked rows worth requeuing, makes the call, and remembers which of them the reply
 * confirmed. The caller's requeued set links the rounds: record_requeued fills it after a reply,
 * and requeue_candidates then leaves those picks out.
 */
#include "api/requeue.hpp"

#include "api/edge_call.hpp"
#include "core/uuid/uuid.hpp"

bool ombrel::json::Codec<ombrel::api::UuidText>::read(Reader& in, ombrel::api::UuidText& out) {
  std::string_view text;
  if (!in.read_string_view(text, "a UUID")) return false;
  auto parsed = core::Uuid::parse(text);
  if (!parsed) return in.fail(fmt::format("invalid value: {}, expected a UUID", describe_string(text)));
  // Rewriting to one canonical form lets record_requeued match ids by plain string equality.
  out.text = parsed->to_string();
  return true;
}

namespace ombrel::api {

std::expected<RequeueResumeParksResponse, ApiError> requeue_resume_parks(const ApiClient& client) {
  return edge_call_retrying<RequeueResumeParksResponse>(client, kRequeueResumeParksFunction, JsonText{"{}"},
                                                        kNeedsDeviceToken);
}

std::vector<std::string> requeue_candidates(const std::vector<NeedsYouRow>& rows,
                                            const std::unordered_set<std::string>& requeued) {
  std::vector<std::string> collected;
  for (const auto& row : rows) {
    // A row with no park_reason never equals the constant, so it is skipped.
    if (row.park_reason == kResumeMissing && !requeued.contains(row.pick_id))
      collected.push_back(row.pick_id);
  }
  return collected;
}

void record_requeued(const std::vector<std::string>& collected, const RequeueResumeParksResponse& reply,
                     std::unordered_set<std::string>& requeued) {
  std::unordered_set<std::string> named;
  for (const auto& id : reply.requeued) named.insert(id.text);
  // The request names no picks, so the reply may list others. With collected {a, b} and a reply of
  // {b, c}, only b is added; a stays a candidate.
  for (const auto& id : collected) {
    if (named.contains(id)) requeued.insert(id);
  }
}

}  // namespace ombrel::api
