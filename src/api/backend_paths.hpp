// Where every backend call goes, and how large its reply may be: the one list of the backend's routes.
// The client builds its URLs from it and the fake backend of the tests serves the same routes.
//
//   edge_path(name)        "/functions/v1/" + name       edge functions (edge_call.hpp)
//   rpc_path(name)         "/rest/v1/rpc/" + name        user-session remote procedures (rpc.hpp)
//   kAuthTokenPath         "/auth/v1/token"              session refresh (session.hpp)
//   kStoragePrefix         "/storage/v1/"                storage transfers (client.hpp, storage_url)
//   reply_limit(route)     the largest body a reply on that route can legitimately carry
//
// A reply body past its limit is not read on (the transfer is aborted): a 2xx reply is then
// malformed, a refusal's body unreadable.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ombrel::api {

// ---- route families under the base URL ----
inline constexpr std::string_view kFunctionsPrefix = "/functions/v1/";
inline constexpr std::string_view kRpcPrefix = "/rest/v1/rpc/";
inline constexpr std::string_view kAuthTokenPath = "/auth/v1/token";
inline constexpr std::string_view kStoragePrefix = "/storage/v1/";

// ---- edge functions ----
inline constexpr std::string_view kRegisterFunction = "worker-register";
inline constexpr std::string_view kMintSessionFunction = "worker-register/session";
inline constexpr std::string_view kRevokeFunction = "worker-register/revoke";
inline constexpr std::string_view kHeartbeatFunction = "worker-heartbeat";
inline constexpr std::string_view kQueueFunction = "worker-queue";
inline constexpr std::string_view kQueueStateFunction = "worker-queue/state";
inline constexpr std::string_view kRequeueResumeParksFunction = "worker-register/picks/requeue-resume-parks";
inline constexpr std::string_view kRequeuePortalParksFunction = "worker-register/picks/requeue-portal-parks";
inline constexpr std::string_view kLockboxKeyFunction = "worker-register/lockbox/key";
inline constexpr std::string_view kLockboxPullFunction = "worker-register/lockbox/pull";
inline constexpr std::string_view kLockboxAckFunction = "worker-register/lockbox/ack";
inline constexpr std::string_view kResumeFunction = "worker-register/resume";
inline constexpr std::string_view kResumeRetireFunction = "worker-register/resume/retire";
inline constexpr std::string_view kResumeUploadUrlFunction = "worker-register/resume/upload-url";
inline constexpr std::string_view kResumeUploadConfirmFunction = "worker-register/resume/upload-confirm";
inline constexpr std::string_view kResumeDownloadUrlFunction = "worker-register/resume/download-url";
inline constexpr std::string_view kResumeDownloadConfirmFunction = "worker-register/resume/download-confirm";
inline constexpr std::string_view kResumeTextFunction = "worker-register/resume/text";
inline constexpr std::string_view kResumeWorkshopFileFunction = "worker-register/resume/workshop-file";
inline constexpr std::string_view kResumeWorkshopFailedFunction = "worker-register/resume/workshop-failed";
inline constexpr std::string_view kHoldOpenFunction = "worker-hold/open";
inline constexpr std::string_view kHoldRefillFunction = "worker-hold/refill";
inline constexpr std::string_view kHoldSnapshotUrlFunction = "worker-hold/snapshot-url";
inline constexpr std::string_view kHoldParkFunction = "worker-hold/park";
inline constexpr std::string_view kHoldCodeWallFunction = "worker-hold/code-wall";
inline constexpr std::string_view kHoldEditsAppliedFunction = "worker-hold/edits-applied";
inline constexpr std::string_view kHoldDecisionFunction = "worker-hold/decision";
inline constexpr std::string_view kReceiptFunction = "worker-receipt";
inline constexpr std::string_view kCrashReportFunction = "worker-crash-report";

// ---- remote procedures ----
inline constexpr std::string_view kNeedsYouListProcedure = "needs_you_list";
inline constexpr std::string_view kAnswerParkedProcedure = "answer_parked_question";
inline constexpr std::string_view kSkipPickProcedure = "skip_pick";
inline constexpr std::string_view kHandOffPickProcedure = "hand_off_pick";

// ---- reply limits ----
// Acknowledgements, links, tokens and refusals: a few hundred bytes, with room for a proxy's error page.
inline constexpr std::size_t kSmallReplyLimit = 256 * 1024;
// Records: the account's settings, one pick, a page of sealed boxes or of needs-you rows.
inline constexpr std::size_t kRecordReplyLimit = 4 * 1024 * 1024;
// The queue pull: several picks, each with its answer bank and résumé kit, and workshop tasks.
inline constexpr std::size_t kQueueReplyLimit = 32 * 1024 * 1024;
// A résumé document fetched from storage, with room for a Word file's pictures.
inline constexpr std::size_t kStorageFileLimit = 20 * 1024 * 1024;

struct Route {
  std::string_view path;
  std::size_t reply_limit;
};

// Every route the worker calls, with its reply limit (paths as the fake backend sees them).
std::span<const Route> routes();

// "/functions/v1/" + the name without its leading slashes.
std::string edge_path(std::string_view name);
// "/rest/v1/rpc/" + the name.
std::string rpc_path(std::string_view name);

// The limit of the route at `path` (an edge_path, rpc_path or kAuthTokenPath); a route not in the list
// gets the record limit.
std::size_t reply_limit(std::string_view path);

// Whether the path lies under one of the backend's route families.
bool is_backend_route(std::string_view path);

}  // namespace ombrel::api
