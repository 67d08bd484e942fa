// Notices: the worker's messages to the person that outlive the moment, newest first in the worker
// state and saved to notices.json after every change.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/error.hpp"
#include "core/time/rfc3339.hpp"

namespace ombrel::worker {

struct WorkerState;

inline constexpr std::string_view kNoticesFile = "notices.json";

// What happened; written as the snake_case name, in this order.
enum class NoticeKind : std::uint8_t {
  FailedReceipt,
  FailedHandoffReceipt,
  ResumeSyncFailed,
  UpdateFailed,
  CircuitBreakerTripped,
  SidecarCrash,
  PairingLost,
  HoldExpiredOffline,
  ServerHiccup,
  EngineErrorStopped,
  Offline,
  PostingClosed,
  HandoffOpenedLate,
  LockboxSaved,
  LockboxFailed,
  LockboxReturned,
  // An unpair that neither the keychain nor the disk could make last.
  UnpairUnfinished,
};

enum class NoticeSeverity : std::uint8_t { NeedsYou, Info };

std::string_view notice_kind_name(NoticeKind kind);
std::string_view notice_severity_name(NoticeSeverity severity);

// The pick a notice is about.
struct NoticeLink {
  std::string pick_id;
  bool operator==(const NoticeLink&) const = default;
};

struct Notice {
  // A UUID in its hyphenated lower-case form.
  std::string id;
  NoticeKind kind = NoticeKind::Offline;
  NoticeSeverity severity = NoticeSeverity::Info;
  std::string title;
  std::optional<std::string> detail;
  core::UtcTime created_at{};
  bool read = false;
  bool dismissed = false;
  std::optional<NoticeLink> link;
  // When the condition behind it ended (outages, server trouble).
  std::optional<core::UtcTime> resolved_at;
  // The job-site host it is about; part of the de-duplication key.
  std::optional<std::string> portal_host;
  // The names (a company, a job, a site) its title and detail give, as written there: the page sets
  // them apart from the words around them, since a name may run right to left.
  std::vector<std::string> names;

  bool operator==(const Notice&) const = default;
};

using NoticeList = std::deque<Notice>;

// What a creator gives for a new notice, its fields named where it is written. Kind, severity and title
// have no default: a draft that leaves one out draws a missing-initializer warning.
struct NoticeDraft {
  NoticeKind kind;
  NoticeSeverity severity;
  std::string title;
  std::optional<std::string> detail = std::nullopt;
  std::optional<NoticeLink> link = std::nullopt;
  std::optional<std::string> portal_host = std::nullopt;
  std::vector<std::string> names = {};
};

inline constexpr auto kNoticeRepeatWindow = std::chrono::seconds(600);
inline constexpr auto kNoticeMaxAge = std::chrono::seconds(30 * 86'400);
inline constexpr std::size_t kNoticeLimit = 200;

// notices.json's text: a JSON array of notices. Any failure refuses the whole list.
std::expected<NoticeList, json::Error> parse_notices(std::string_view text);
// Compact, keys in declared order, times as RFC 3339 UTC; an empty list is "[]".
std::string write_notices(const NoticeList& notices);
// The list in notices.json of `dir`; missing, unreadable or damaged gives the empty list, silently.
NoticeList load_notices(const std::filesystem::path& dir);

// Puts a new notice at the front unless the first notice of the same kind, host and pick (link; both
// none counts as the same) that is not resolved was created less than 600 s before now (in whole
// seconds): that notice then stands for the new one. Notices about different picks never stand for each
// other, and one about a pick that says something new of it (a receipt still being filed, then parked)
// is not dropped: the recent notice takes its title, detail and severity, is unread again, dated now
// and moved to the front, keeping its id. True when the list changed.
bool insert_notice(NoticeList& notices, NoticeDraft draft, core::UtcTime now);
// Drops dismissed notices and those created before now − 30 days, then keeps the first 200.
void prune_notices(NoticeList& notices, core::UtcTime now);
// Prunes, then writes notices.json in `dir`; a failed write logs "could not persist the notice list: {}".
void persist_notices(NoticeList& notices, const std::filesystem::path& dir, core::UtcTime now);

// The worker-state forms; the caller holds the worker-state lock.
void add_notice(WorkerState& state, NoticeDraft draft);
void persist_notices(WorkerState& state);

}  // namespace ombrel::worker
