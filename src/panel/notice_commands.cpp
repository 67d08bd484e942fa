/*
 * Turns the worker's notices into rows for the page and changes their read and dismissed flags.
 * Each change is made and saved under one state lock, whose block ends before push_state runs. A
 * command given an id answers E_NOT_FOUND when no notice matches, yet still pushes.
 */
#include "panel/notice_commands.hpp"

#include <algorithm>

#include "panel/texts.hpp"

namespace ombrel::panel {

// Does no sorting by time: newest first holds only if `notices` comes in that order.
std::vector<NoticeRow> notice_rows(const worker::NoticeList& notices, core::WallTime now) {
  std::vector<NoticeRow> rows;
  for (const auto& notice : notices) {
    if (notice.dismissed) continue;
    NoticeRow row;
    row.id = notice.id;
    row.kind = worker::notice_kind_name(notice.kind);
    row.severity = worker::notice_severity_name(notice.severity);
    row.title = notice.title;
    row.detail = notice.detail;
    row.ago = ago_text(now, core::WallTime(notice.created_at));
    row.read = notice.read;
    if (notice.link) row.link = NoticeLinkRow{notice.link->pick_id};
    row.resolved = notice.resolved_at.has_value();
    row.portal_host = notice.portal_host;
    row.names = notice.names;
    rows.push_back(std::move(row));
  }
  // Stable, so each group keeps its order: info A, needs-you B, info C, needs-you D becomes B, D,
  // A, C.
  std::stable_partition(rows.begin(), rows.end(), [](const NoticeRow& row) {
    return row.severity == worker::notice_severity_name(worker::NoticeSeverity::NeedsYou);
  });
  return rows;
}

Reply notices_list(const app::AppHandle& app) {
  std::vector<NoticeRow> rows;
  {
    // The guard covers only the copying into rows; the JSON is written after it is released.
    const auto state = app->worker_state->read();
    rows = notice_rows(state->notices, state->clock->wall_now());
  }
  return json_reply(rows);
}

Reply notices_mark_read(const app::AppHandle& app, std::string_view id, bool read) {
  bool found = false;
  {
    auto state = app->worker_state->lock();
    // A dismissed notice still in the list counts as not found here.
    auto notice = std::find_if(state->notices.begin(), state->notices.end(),
                               [&](const worker::Notice& n) { return n.id == id && !n.dismissed; });
    if (notice != state->notices.end()) {
      found = true;
      notice->read = read;
      worker::persist_notices(*state);
    }
  }
  push_state(app);
  return found ? null_reply() : error_reply(kNotFound);
}

Reply notices_mark_all_read(const app::AppHandle& app) {
  {
    auto state = app->worker_state->lock();
    for (auto& notice : state->notices) notice.read = true;
    // Saved once after the loop, not per notice.
    worker::persist_notices(*state);
  }
  push_state(app);
  return null_reply();
}

Reply notices_dismiss(const app::AppHandle& app, std::string_view id) {
  bool found = false;
  {
    auto state = app->worker_state->lock();
    auto notice = std::find_if(state->notices.begin(), state->notices.end(),
                               [&](const worker::Notice& n) { return n.id == id; });
    if (notice != state->notices.end()) {
      found = true;
      // The last use of the iterator: the save removes its element, which leaves it invalid.
      notice->dismissed = true;
      // Saving drops the dismissed notice from the list in memory too.
      worker::persist_notices(*state);
    }
  }
  push_state(app);
  return found ? null_reply() : error_reply(kNotFound);
}

}  // namespace ombrel::panel
