// The résumé-park requeue call: asks the backend to put picks parked for a missing résumé back into
// the queue, once a résumé is on this computer. The body is {} (no picks named, no idempotency key);
// the reply names the picks that were requeued.
//
//   requeue_candidates(rows, requeued)   the pick ids worth asking for: parked "resume_missing" and
//                                        not requeued before, in list order
//   record_requeued(collected, reply, requeued)
//                                        adds the collected ids the reply names (lower-case text)
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/api_error.hpp"
#include "api/backend_paths.hpp"
#include "api/client.hpp"
#include "api/needs_you.hpp"
#include "core/json/codec.hpp"
#include "core/json/record.hpp"

namespace ombrel::api {

inline constexpr std::string_view kResumeMissing = "resume_missing";

// A UUID from a reply, held in its lower-case hyphenated text form (36 characters).
struct UuidText {
  std::string text;
  bool operator==(const UuidText&) const = default;
};

struct RequeueResumeParksResponse {
  std::vector<UuidText> requeued;

  static constexpr auto json_record() {
    return json::record("RequeueResumeParksResponse",
                        json::required("requeued", &RequeueResumeParksResponse::requeued));
  }
};

std::expected<RequeueResumeParksResponse, ApiError> requeue_resume_parks(const ApiClient& client);

std::vector<std::string> requeue_candidates(const std::vector<NeedsYouRow>& rows,
                                            const std::unordered_set<std::string>& requeued);
void record_requeued(const std::vector<std::string>& collected, const RequeueResumeParksResponse& reply,
                     std::unordered_set<std::string>& requeued);

}  // namespace ombrel::api

template <>
struct ombrel::json::Codec<ombrel::api::UuidText> {
  static bool read(Reader& in, ombrel::api::UuidText& out);
  static void write(Writer& out, const ombrel::api::UuidText& value) { out.string(value.text); }
};
