/*
 * Keeps the notice list and its JSON form. A draft passes through insert_notice, which drops it,
 * folds it into a recent notice or adds it at the front; when the list changed, add_notice has
 * persist_notices prune it and write the file. load_notices reads that file back through the same
 * record descriptions. The newest-first order carries meaning: the search for a repeat stops at
 * the first match, and the size limit cuts from the back.
 */
#include "worker/notices/notice.hpp"

#include <algorithm>

#include "core/encoding/utf8.hpp"
#include "core/files/files.hpp"
#include "core/json/codec.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "core/log/log.hpp"
#include "core/time/rfc3339.hpp"
#include "core/uuid/uuid.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// The names pair with the enumerators by position, so a new kind goes in at the same place in both
// lists. They are also what notices.json stores: a renamed one no longer matches files already
// saved.
constexpr auto json_enum(json::tag<NoticeKind>) {
  return json::enumeration<NoticeKind>(
      "NoticeKind",
      {"failed_receipt", "failed_handoff_receipt", "resume_sync_failed", "update_failed",
       "circuit_breaker_tripped", "sidecar_crash", "pairing_lost", "hold_expired_offline", "server_hiccup",
       "engine_error_stopped", "offline", "posting_closed", "handoff_opened_late", "lockbox_saved",
       "lockbox_failed", "lockbox_returned", "unpair_unfinished"});
}

constexpr auto json_enum(json::tag<NoticeSeverity>) {
  return json::enumeration<NoticeSeverity>("NoticeSeverity", {"needs_you", "info"});
}

namespace {

// Any form a UUID parser accepts; kept and written in the hyphenated lower-case form.
struct UuidTextCodec {
  static bool read(json::Reader& in, std::string& out) {
    std::string text;
    if (!in.read_string(text)) return false;
    const auto uuid = core::Uuid::parse(text);
    if (!uuid) return in.fail(fmt::format("invalid UUID: {}", json::describe_string(text)));
    out = uuid->to_string();
    return true;
  }
  // Writes the text unchecked: insert_notice and read() both supply the form Uuid::to_string
  // gives.
  static void write(json::Writer& out, const std::string& value) { out.string(value); }
};

// RFC 3339 with any offset, kept in UTC; written with "Z" and as few fraction digits as needed.
struct UtcTimeCodec {
  static bool read(json::Reader& in, core::UtcTime& out) {
    std::string text;
    if (!in.read_string(text)) return false;
    const auto time = core::parse_rfc3339(text);
    if (!time) return in.fail(time.error());
    out = *time;
    return true;
  }
  static void write(json::Writer& out, core::UtcTime value) { out.string(core::format_rfc3339(value)); }
};

}  // namespace

constexpr auto json_record(json::tag<NoticeLink>) {
  return json::record("NoticeLink", json::required("pick_id", &NoticeLink::pick_id));
}

// A field added later should be optional or defaulted: a required one that a saved file lacks
// fails the parse, and load_notices then starts with an empty list.
constexpr auto json_record(json::tag<Notice>) {
  return json::record(
      "Notice", json::required<UuidTextCodec>("id", &Notice::id), json::required("kind", &Notice::kind),
      json::required("severity", &Notice::severity), json::required("title", &Notice::title),
      json::optional("detail", &Notice::detail),
      json::required<UtcTimeCodec>("created_at", &Notice::created_at), json::required("read", &Notice::read),
      json::required("dismissed", &Notice::dismissed), json::optional("link", &Notice::link),
      json::optional<UtcTimeCodec>("resolved_at", &Notice::resolved_at),
      json::optional("portal_host", &Notice::portal_host), json::defaulted("names", &Notice::names));
}

std::string_view notice_kind_name(NoticeKind kind) { return json::enum_name(kind); }

std::string_view notice_severity_name(NoticeSeverity severity) { return json::enum_name(severity); }

std::expected<NoticeList, json::Error> parse_notices(std::string_view text) {
  std::vector<Notice> notices;
  json::Reader reader(text);
  if (!json::Codec<std::vector<Notice>>::read(reader, notices) || !reader.finish()) {
    return std::unexpected(reader.error());
  }
  return NoticeList(std::make_move_iterator(notices.begin()), std::make_move_iterator(notices.end()));
}

std::string write_notices(const NoticeList& notices) {
  std::string out;
  json::Writer writer(out);
  writer.begin_array();
  for (const auto& notice : notices) json::Codec<Notice>::write(writer, notice);
  writer.end_array();
  return out;
}

// The caller cannot tell a damaged file from an absent one, and the next successful
// persist_notices replaces it with the list in memory.
NoticeList load_notices(const std::filesystem::path& dir) {
  const auto bytes = core::read_file(dir / kNoticesFile);
  if (!bytes || !core::is_valid_utf8(*bytes)) return {};
  return parse_notices(*bytes).value_or(NoticeList{});
}

bool insert_notice(NoticeList& notices, NoticeDraft draft, core::UtcTime now) {
  // Dismissal is not tested, so a dismissed notice not yet pruned can match too. If the first
  // match is too old, no later one is tried.
  const auto match = std::find_if(notices.begin(), notices.end(), [&](const Notice& notice) {
    return notice.kind == draft.kind && notice.portal_host == draft.portal_host &&
           notice.link == draft.link && !notice.resolved_at;
  });
  if (match != notices.end()) {
    // Whole seconds, truncated toward zero; a notice from the future (clock set back) blocks too.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - match->created_at);
    // A notice 599.9 s old counts as 599 and still matches; at 600 s the draft becomes a notice of
    // its own beside it.
    if (age < kNoticeRepeatWindow) {
      const bool repeat =
          match->title == draft.title && match->detail == draft.detail && match->severity == draft.severity;
      // Without a link even a new text is dropped. `names` is not compared, so a draft that
      // differs only there is a repeat.
      if (!draft.link || repeat) return false;
      // News about the same pick (a receipt still being filed, then parked): the notice says it now.
      Notice folded = std::move(*match);
      // Erased before the push_front below, which would invalidate `match`.
      notices.erase(match);
      folded.severity = draft.severity;
      folded.title = std::move(draft.title);
      folded.detail = std::move(draft.detail);
      folded.names = std::move(draft.names);
      folded.created_at = now;
      folded.read = false;
      // Left set, this would make the prune in add_notice remove the news at once.
      folded.dismissed = false;
      notices.push_front(std::move(folded));
      return true;
    }
  }
  notices.push_front(Notice{.id = core::Uuid::random_v4().to_string(),
                            .kind = draft.kind,
                            .severity = draft.severity,
                            .title = std::move(draft.title),
                            .detail = std::move(draft.detail),
                            .created_at = now,
                            .read = false,
                            .dismissed = false,
                            .link = std::move(draft.link),
                            .resolved_at = std::nullopt,
                            .portal_host = std::move(draft.portal_host),
                            .names = std::move(draft.names)});
  return true;
}

void prune_notices(NoticeList& notices, core::UtcTime now) {
  const auto cutoff = now - kNoticeMaxAge;
  // The comparison is strict: a notice exactly 30 days old stays. Unread ones expire like the
  // rest.
  std::erase_if(notices,
                [&](const Notice& notice) { return notice.dismissed || notice.created_at < cutoff; });
  // Runs after the erase, so dismissed and expired notices take none of the 200 places; the oldest
  // are cut.
  if (notices.size() > kNoticeLimit) notices.resize(kNoticeLimit);
}

void persist_notices(NoticeList& notices, const std::filesystem::path& dir, core::UtcTime now) {
  prune_notices(notices, now);
  // The same two tests load_notices applies, so bytes that pass are bytes it can load.
  const auto sound = [](std::string_view bytes) {
    return core::is_valid_utf8(bytes) && parse_notices(bytes).has_value();
  };
  if (auto written =
          core::replace_state_file(dir / kNoticesFile, write_notices(notices), sound, log::target::kConfig);
      !written) {
    // The failure goes no further than the log: the pruned list stays in memory, and the next call
    // writes it whole.
    log::warn(log::target::kConfig, "could not persist the notice list: {}", written.error().message());
  }
}

// One clock reading dates the notice and sets the prune's cutoff. A dropped draft causes neither a
// prune nor a write.
void add_notice(WorkerState& state, NoticeDraft draft) {
  const auto now = state.clock->wall_now();
  if (insert_notice(state.notices, std::move(draft), now))
    persist_notices(state.notices, state.data_dir, now);
}

void persist_notices(WorkerState& state) {
  persist_notices(state.notices, state.data_dir, state.clock->wall_now());
}

}  // namespace ombrel::worker
