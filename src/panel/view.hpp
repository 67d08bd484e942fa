// PanelView: the one record through which the panel page learns the worker's state. It is built afresh
// from the worker state whenever it is needed (view_builder.hpp), pushed as the payload of the event
// "worker://state" and returned by get_state, and never read back by the worker.
//
// Its JSON form is the contract with the page: one compact object, every key always present (an absent
// part is null, an empty list []), keys in the order declared below, enumerations as lower-case words,
// counts as plain numbers, `progress` as a 32-bit float in its shortest form (null when not finite).
//
//   std::string text = panel::write_view(view);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "records/pick.hpp"
#include "records/pick_json.hpp"
#include "sidecar/outcome.hpp"
#include "worker/state/runner_records.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// The worker's own enums as the page names them; declared here, where the page's contract lives, and
// found through the enums' namespace.
constexpr auto json_enum(json::tag<PanelTab>) {
  return json::enumeration<PanelTab>("PanelTab", {"queue", "today", "skipped", "needs_you"});
}
constexpr auto json_enum(json::tag<LogMark>) {
  return json::enumeration<LogMark>("LogMark", {"receipt", "skipped", "asked", "code"});
}

constexpr auto json_record(json::tag<LogRow>) {
  return json::record("LogRow", json::required("id", &LogRow::id), json::required("time", &LogRow::time),
                      json::required("text", &LogRow::text), json::required("mark", &LogRow::mark),
                      json::required("company", &LogRow::company));
}

}  // namespace ombrel::worker

namespace ombrel::panel {

enum class Screen : std::uint8_t { Pairing, Panel, Setup, Onboarding };
enum class Connection : std::uint8_t { Online, Offline };
enum class RunState : std::uint8_t { Idle, Filling, Paused, Error };
enum class TrailingTone : std::uint8_t { Steel, Warning, None };
enum class AnswerLayout : std::uint8_t { None, Text, YesNo, Select, Date, Multi, Chips };

constexpr auto json_enum(json::tag<Screen>) {
  return json::enumeration<Screen>("Screen", {"pairing", "panel", "setup", "onboarding"});
}
constexpr auto json_enum(json::tag<Connection>) {
  return json::enumeration<Connection>("Connection", {"online", "offline"});
}
constexpr auto json_enum(json::tag<RunState>) {
  return json::enumeration<RunState>("RunState", {"idle", "filling", "paused", "error"});
}
constexpr auto json_enum(json::tag<TrailingTone>) {
  return json::enumeration<TrailingTone>("TrailingTone", {"steel", "warning", "none"});
}
constexpr auto json_enum(json::tag<AnswerLayout>) {
  return json::enumeration<AnswerLayout>("AnswerLayout",
                                         {"none", "text", "yes_no", "select", "date", "multi", "chips"});
}

// A 32-bit float in its shortest round-trip form; a value that is not finite is written as null.
struct Float32Coder {
  static bool read(json::Reader& in, float& out);
  static void write(json::Writer& out, float value);
};

using LogRow = worker::LogRow;
using ParkOption = sidecar::ParkOption;
using ResumeRendition = records::ResumeRendition;

// A line that names a company, a job or a site keeps the name beside it, as written in the line, so the page
// can set the name apart from the words around it (a name may run right to left); the line stays as
// written.
struct CurrentJob {
  std::string title;
  std::string status_line;
  std::optional<float> progress;
  std::optional<std::string> note;
  bool handoff = false;
  // The name in `title`: the company, or the job's title for a hand-off.
  std::string title_name;

  static constexpr auto json_record() {
    using C = CurrentJob;
    return json::record(
        "CurrentJob", json::required("title", &C::title), json::required("status_line", &C::status_line),
        json::optional<Float32Coder>("progress", &C::progress), json::optional("note", &C::note),
        json::required("handoff", &C::handoff), json::required("title_name", &C::title_name));
  }
};

struct HeldCard {
  std::string line;
  bool urgent = false;
  bool awaiting_code = false;
  // The company's name as `line` begins with it, so the page can set it apart from the words around it
  // (a name may run right to left); nothing when the line names no company.
  std::optional<std::string> company;

  static constexpr auto json_record() {
    return json::record("HeldCard", json::required("line", &HeldCard::line),
                        json::required("urgent", &HeldCard::urgent),
                        json::required("awaiting_code", &HeldCard::awaiting_code),
                        json::optional("company", &HeldCard::company));
  }
};

struct QueueRow {
  std::string pick_id;
  std::string letter;
  std::string title;
  std::string meta;
  std::string trailing;
  TrailingTone trailing_tone = TrailingTone::Steel;
  // The name in `title` (the company, or the job's title for a hand-off) and the company `meta` begins with.
  std::string title_name;
  std::string company;

  static constexpr auto json_record() {
    using Q = QueueRow;
    return json::record("QueueRow", json::required("pick_id", &Q::pick_id),
                        json::required("letter", &Q::letter), json::required("title", &Q::title),
                        json::required("meta", &Q::meta), json::required("trailing", &Q::trailing),
                        json::required("trailing_tone", &Q::trailing_tone),
                        json::required("title_name", &Q::title_name), json::required("company", &Q::company));
  }
};

struct PanelCounts {
  std::uint32_t queued = 0;
  std::uint32_t today = 0;
  std::uint32_t per_hour = 0;

  static constexpr auto json_record() {
    return json::record("PanelCounts", json::required("queued", &PanelCounts::queued),
                        json::required("today", &PanelCounts::today),
                        json::required("per_hour", &PanelCounts::per_hour));
  }
};

struct PanelSettings {
  bool keep_awake = false;
  std::uint32_t pace_per_hour = 0;
  bool auto_mode = false;

  static constexpr auto json_record() {
    return json::record("PanelSettings", json::required("keep_awake", &PanelSettings::keep_awake),
                        json::required("pace_per_hour", &PanelSettings::pace_per_hour),
                        json::required("auto_mode", &PanelSettings::auto_mode));
  }
};

struct PairingView {
  bool submitting = false;
  std::optional<std::string> error_code;

  static constexpr auto json_record() {
    return json::record("PairingView", json::required("submitting", &PairingView::submitting),
                        json::optional("error_code", &PairingView::error_code));
  }
};

struct PanelCard {
  std::string title;
  std::string body;

  static constexpr auto json_record() {
    return json::record("PanelCard", json::required("title", &PanelCard::title),
                        json::required("body", &PanelCard::body));
  }
};

struct SetupView {
  std::string headline;
  std::string body;
  std::optional<std::uint32_t> percent;
  std::optional<std::string> error_code;
  bool busy = false;

  static constexpr auto json_record() {
    return json::record(
        "SetupView", json::required("headline", &SetupView::headline),
        json::required("body", &SetupView::body), json::optional("percent", &SetupView::percent),
        json::optional("error_code", &SetupView::error_code), json::required("busy", &SetupView::busy));
  }
};

struct NeedsYouCard {
  std::string pick_id;
  std::string role;
  std::string company;
  std::string reason_text;
  std::optional<std::string> question_text;
  std::string parked_ago;
  bool handed_off = false;
  std::optional<std::string> original_reason_text;
  std::optional<std::string> kind_chip;
  bool needs_resume = false;
  bool account_wall = false;
  std::optional<std::string> portal_host;
  AnswerLayout answer_layout = AnswerLayout::None;
  std::vector<ParkOption> options;
  bool show_it = false;
  std::optional<std::string> kind;
  std::optional<std::string> question_id;

  static constexpr auto json_record() {
    using C = NeedsYouCard;
    using json::optional, json::required;
    return json::record("NeedsYouCard", required("pick_id", &C::pick_id), required("role", &C::role),
                        required("company", &C::company), required("reason_text", &C::reason_text),
                        optional("question_text", &C::question_text), required("parked_ago", &C::parked_ago),
                        required("handed_off", &C::handed_off),
                        optional("original_reason_text", &C::original_reason_text),
                        optional("kind_chip", &C::kind_chip), required("needs_resume", &C::needs_resume),
                        required("account_wall", &C::account_wall), optional("portal_host", &C::portal_host),
                        required("answer_layout", &C::answer_layout), required("options", &C::options),
                        required("show_it", &C::show_it), optional("kind", &C::kind),
                        optional("question_id", &C::question_id));
  }
};

struct NeedsYouView {
  std::vector<NeedsYouCard> rows;
  std::uint32_t count = 0;
  bool offline = false;
  bool loading = false;

  static constexpr auto json_record() {
    return json::record("NeedsYouView", json::required("rows", &NeedsYouView::rows),
                        json::required("count", &NeedsYouView::count),
                        json::required("offline", &NeedsYouView::offline),
                        json::required("loading", &NeedsYouView::loading));
  }
};

struct UpdateView {
  std::string version;
  std::string notes;
  bool downloading = false;
  bool ready = false;
  std::optional<std::string> error_code;
  bool busy = false;

  static constexpr auto json_record() {
    return json::record(
        "UpdateView", json::required("version", &UpdateView::version),
        json::required("notes", &UpdateView::notes), json::required("downloading", &UpdateView::downloading),
        json::required("ready", &UpdateView::ready), json::optional("error_code", &UpdateView::error_code),
        json::required("busy", &UpdateView::busy));
  }
};

struct PanelView {
  Screen screen = Screen::Pairing;
  Connection connection = Connection::Offline;
  RunState run_state = RunState::Idle;
  bool paused = false;
  std::string headline;
  std::optional<std::string> subhead;
  std::optional<CurrentJob> current;
  std::optional<HeldCard> held;
  std::vector<QueueRow> queue;
  std::vector<LogRow> today;
  std::vector<LogRow> skipped;
  PanelCounts counts;
  PanelSettings settings;
  PairingView pairing;
  std::optional<std::string> error_code;
  bool loading = false;
  std::vector<ResumeRendition> resume_kit;
  bool resume_kit_busy = false;
  bool resume_kit_loading = false;
  std::optional<std::string> resume_kit_error;
  std::optional<PanelCard> resume_kit_banner;
  std::optional<std::string> resume_breaker_message;
  std::optional<SetupView> setup;
  NeedsYouView needs_you;
  worker::PanelTab active_tab = worker::PanelTab::Queue;
  std::optional<PanelCard> google_signin_nudge;
  std::optional<UpdateView> update;
  std::uint32_t notices_unread = 0;
  bool resume_needed = false;
  // Why no fill starts while the account's settings are still to come, once a pull of them went wrong.
  std::optional<std::string> settings_note;

  static constexpr auto json_record() {
    using V = PanelView;
    using json::optional, json::required;
    return json::record(
        "PanelView", required("screen", &V::screen), required("connection", &V::connection),
        required("run_state", &V::run_state), required("paused", &V::paused),
        required("headline", &V::headline), optional("subhead", &V::subhead),
        optional("current", &V::current), optional("held", &V::held), required("queue", &V::queue),
        required("today", &V::today), required("skipped", &V::skipped), required("counts", &V::counts),
        required("settings", &V::settings), required("pairing", &V::pairing),
        optional("error_code", &V::error_code), required("loading", &V::loading),
        required("resume_kit", &V::resume_kit), required("resume_kit_busy", &V::resume_kit_busy),
        required("resume_kit_loading", &V::resume_kit_loading),
        optional("resume_kit_error", &V::resume_kit_error),
        optional("resume_kit_banner", &V::resume_kit_banner),
        optional("resume_breaker_message", &V::resume_breaker_message), optional("setup", &V::setup),
        required("needs_you", &V::needs_you), required("active_tab", &V::active_tab),
        optional("google_signin_nudge", &V::google_signin_nudge), optional("update", &V::update),
        required("notices_unread", &V::notices_unread), required("resume_needed", &V::resume_needed),
        optional("settings_note", &V::settings_note));
  }
};

// The compact JSON text of the view.
std::string write_view(const PanelView& view);

}  // namespace ombrel::panel
