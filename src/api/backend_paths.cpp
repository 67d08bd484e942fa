/*
 * Joins route prefixes and names into full paths once, then answers lookups from that table. The
 * first call to routes() or reply_limit() builds it, and it stays unchanged until the program
 * ends. edge_path() and rpc_path() build strings without the table, and is_backend_route() tests
 * only prefixes and the token path, so a path can pass there without being listed.
 */
#include "api/backend_paths.hpp"

#include <algorithm>
#include <array>

namespace ombrel::api {
namespace {

// Paths of compile-time names: prefix and name joined once, at first use.
struct RouteTable {
  // Both views refer to compile-time constants. An empty name makes the prefix the whole path, as
  // for the token route.
  struct Entry {
    std::string_view prefix;
    std::string_view name;
    std::size_t reply_limit;
  };
  // The length of this list sizes both arrays below. A function left out still works with
  // edge_path(), but its replies get the 4 MiB record limit, too little for something like the 32
  // MiB queue pull.
  static constexpr std::array kEntries{
      Entry{kFunctionsPrefix, kRegisterFunction, kSmallReplyLimit},
      Entry{kFunctionsPrefix, kMintSessionFunction, kSmallReplyLimit},
      Entry{kFunctionsPrefix, kRevokeFunction, kSmallReplyLimit},
      Entry{kFunctionsPrefix, kHeartbeatFunction, kSmallReplyLimit},
      Entry{kFunctionsPrefix, kQueueFunction, kQueueReplyLimit},
      Entry{kFunctionsPrefix, kQueueStateFunction, kRecordReplyLimit},
      Entry{kFunctionsPrefix, kRequeueResumeParksFunction, kSmallReplyLimit},
      Entry{kFunctionsPrefix, kRequeuePortalParksFunction, kSmallReplyLimit},
      Entry{kFunctionsPrefix, kLockboxKeyFunction, kSmallReplyLimit},
      Entry{kFunctionsPrefix, kLockboxPullFunction, kRecordReplyLimit},
      Entry{kFunctionsPrefix, kLockboxAckFunction, kSmallReplyLimit},
      Entry{kFunctionsPrefix, kResumeFunction, kRecordReplyLimit},
      Entry{kFunctionsPrefix, kResumeRetireFunction, kSmallReplyLimit},
      Entry{kFunctionsPrefix, kResumeUploadUrlFunction, kSmallReplyLimit},
      Entry{kFunctionsPrefix, kResumeUploadConfirmFunction, kRecordReplyLimit},
      Entry{kFunctionsPrefix, kResumeDownloadUrlFunction, kSmallReplyLimit},
      Entry{kFunctionsPrefix, kResumeDownloadConfirmFunction, kRecordReplyLimit},
      Entry{kFunctionsPrefix, kResumeTextFunction, kSmallReplyLimit},
      Entry{kFunctionsPrefix, kResumeWorkshopFileFunction, kRecordReplyLimit},
      Entry{kFunctionsPrefix, kResumeWorkshopFailedFunction, kSmallReplyLimit},
      Entry{kFunctionsPrefix, kHoldOpenFunction, kRecordReplyLimit},
      Entry{kFunctionsPrefix, kHoldRefillFunction, kRecordReplyLimit},
      Entry{kFunctionsPrefix, kHoldSnapshotUrlFunction, kSmallReplyLimit},
      Entry{kFunctionsPrefix, kHoldParkFunction, kSmallReplyLimit},
      Entry{kFunctionsPrefix, kHoldCodeWallFunction, kSmallReplyLimit},
      Entry{kFunctionsPrefix, kHoldEditsAppliedFunction, kSmallReplyLimit},
      Entry{kFunctionsPrefix, kHoldDecisionFunction, kSmallReplyLimit},
      Entry{kFunctionsPrefix, kReceiptFunction, kSmallReplyLimit},
      Entry{kFunctionsPrefix, kCrashReportFunction, kSmallReplyLimit},
      Entry{kRpcPrefix, kNeedsYouListProcedure, kRecordReplyLimit},
      Entry{kRpcPrefix, kAnswerParkedProcedure, kSmallReplyLimit},
      Entry{kRpcPrefix, kSkipPickProcedure, kSmallReplyLimit},
      Entry{kRpcPrefix, kHandOffPickProcedure, kSmallReplyLimit},
      Entry{kAuthTokenPath, {}, kSmallReplyLimit},
  };

  // Owns the characters that the views in `routes` point to. Copying or moving a RouteTable would
  // leave the new views pointing into the old object's strings.
  std::array<std::string, kEntries.size()> paths;
  std::array<Route, kEntries.size()> routes;

  RouteTable() {
    for (std::size_t i = 0; i < kEntries.size(); ++i) {
      paths[i] = std::string(kEntries[i].prefix) + std::string(kEntries[i].name);
      // The view is taken only after paths[i] has its final text, since assigning to that string
      // later could leave the view dangling.
      routes[i] = Route{paths[i], kEntries[i].reply_limit};
    }
  }
};

// A function-local static is built in place, once, even when threads race to the first call. Spans
// and views handed out from it stay valid until exit.
const RouteTable& table() {
  static const RouteTable instance;
  return instance;
}

}  // namespace

std::span<const Route> routes() { return table().routes; }

std::string edge_path(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // "worker-queue" and "//worker-queue" both give "/functions/v1/worker-queue".
  return std::string(kFunctionsPrefix) + std::string(name);
}

// Leading slashes are kept here, unlike in edge_path(): "/skip_pick" would give
// "/rest/v1/rpc//skip_pick".
std::string rpc_path(std::string_view name) { return std::string(kRpcPrefix) + std::string(name); }

std::size_t reply_limit(std::string_view path) {
  const auto all = routes();
  // The whole path must match, so "/functions/v1/worker-queue" gets 32 MiB and
  // "/functions/v1/worker-queue/state" its own 4 MiB. A path with a query string attached matches
  // nothing and gets the default.
  const auto found =
      std::find_if(all.begin(), all.end(), [&](const Route& route) { return route.path == path; });
  return found != all.end() ? found->reply_limit : kRecordReplyLimit;
}

bool is_backend_route(std::string_view path) {
  return path.starts_with(kFunctionsPrefix) || path.starts_with(kRpcPrefix) ||
         path.starts_with(kStoragePrefix) || path == kAuthTokenPath;
}

}  // namespace ombrel::api
