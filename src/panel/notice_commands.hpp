// The notices commands: the list the popover shows, and marking notices read, unread or dismissed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "core/runtime/clock.hpp"
#include "panel/command_support.hpp"
#include "worker/notices/notice.hpp"

namespace ombrel::panel {

struct NoticeLinkRow {
  std::string pick_id;
  static constexpr auto json_record() {
    return json::record("NoticeLink", json::required("pick_id", &NoticeLinkRow::pick_id));
  }
};

// One row of notices_list.
struct NoticeRow {
  std::string id;
  std::string kind;
  std::string severity;
  std::string title;
  std::optional<std::string> detail;
  std::string ago;
  bool read = false;
  std::optional<NoticeLinkRow> link;
  bool resolved = false;
  std::optional<std::string> portal_host;
  // The names its title and detail give, as written there.
  std::vector<std::string> names;

  static constexpr auto json_record() {
    using R = NoticeRow;
    using json::optional, json::required;
    return json::record("NoticeRow", required("id", &R::id), required("kind", &R::kind),
                        required("severity", &R::severity), required("title", &R::title),
                        optional("detail", &R::detail), required("ago", &R::ago), required("read", &R::read),
                        optional("link", &R::link), required("resolved", &R::resolved),
                        optional("portal_host", &R::portal_host), required("names", &R::names));
  }
};

inline constexpr std::string_view kNotFound = "E_NOT_FOUND";

// The notices not dismissed, needs-you ones first, each group newest first.
std::vector<NoticeRow> notice_rows(const worker::NoticeList& notices, core::WallTime now);

Reply notices_list(const app::AppHandle& app);
Reply notices_mark_read(const app::AppHandle& app, std::string_view id, bool read);
Reply notices_mark_all_read(const app::AppHandle& app);
Reply notices_dismiss(const app::AppHandle& app, std::string_view id);

}  // namespace ombrel::panel
