// The panel view as the page receives it: golden JSON of whole views, and the rules behind its texts.
#include "panel/view.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "panel/needs_you_view.hpp"
#include "panel/resume_kit_view.hpp"
#include "panel/texts.hpp"
#include "panel/view_builder.hpp"
#include "state_fixture.hpp"

namespace ombrel::panel {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::pick;
using testing::rendition;
using testing::StateFixture;

// The compact text must equal the golden file's JSON written compactly, keys in the file's order.
// OMBREL_UPDATE_GOLDEN=1 rewrites the files from the views instead.
void expect_golden(const PanelView& view, const std::string& name) {
  // The text under test is the exact string the page receives, so what is compared below is bytes,
  // with spacing, number format and key order included, and not just equal JSON values.
  const std::string text = write_view(view);
  const std::filesystem::path file =
      std::filesystem::path(OMBREL_TEST_SOURCE_DIR) / "panel" / "golden" / name;
  // With the variable set, the file is rewritten and then read back below, so the comparison still
  // runs. The stream is a temporary that closes at the end of its statement, which puts the new
  // content on disk before the read. The comparison then checks that the view's text survives a
  // parse and a compact dump unchanged.
  if (const char* update = std::getenv("OMBREL_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(file) << ordered_json::parse(text).dump(2) << "\n";
  }
  // ordered_json keeps the keys in file order. The plain json type would sort them, and a view
  // with its keys in the wrong order could then not be told from a right one.
  const ordered_json golden = ordered_json::parse(ombrel::testing::read_text(file));
  EXPECT_EQ(text, golden.dump()) << "golden file " << name;
}

// The id is built into the company, title and link, so a row that lands in the wrong place shows
// up in a failure message. Left out, kind stays null, which the view has to cope with as well.
api::NeedsYouRow needs_row(std::string id, std::string park_reason,
                           std::optional<std::string> kind = std::nullopt,
                           std::vector<ParkOption> options = {}) {
  api::NeedsYouRow row;
  row.pick_id = std::move(id);
  row.company = "Company " + row.pick_id;
  row.title = "Role " + row.pick_id;
  row.url = "https://jobs.example/" + row.pick_id;
  row.ats = "lever";
  row.park_reason = std::move(park_reason);
  row.reason_text = "The site asked something only you know";
  row.kind = std::move(kind);
  // An empty list leaves the field at its default, so a row made without options stands for a
  // question that came without them.
  if (!options.empty()) row.options = std::move(options);
  return row;
}

// The time of day is a fixed text, so the golden files do not depend on a clock or a time zone
// here.
worker::LogRow log_row(std::string id, std::string text, worker::LogMark mark, std::string company) {
  return worker::LogRow{std::move(id), "9:05a", std::move(text), mark, std::move(company)};
}

// Id, flags and creation time are the caller's to vary; kind and title are the same for each
// notice made here.
worker::Notice notice(std::string id, bool read, bool dismissed, core::WallTime created) {
  worker::Notice n;
  n.id = std::move(id);
  n.kind = worker::NoticeKind::FailedReceipt;
  n.title = "A receipt was refused";
  n.read = read;
  n.dismissed = dismissed;
  n.created_at = created;
  return n;
}

// Every card, tab and notice kind the view can carry at once.
void fill_rich(StateFixture& f) {
  // The golden file pins what this state gives, so a change to a value here needs the file
  // rewritten with OMBREL_UPDATE_GOLDEN=1 and its difference read through.
  auto& s = f.state;
  s.run.offline = false;
  s.run.auto_mode = true;
  s.config.onboarding_seen = true;
  s.config.pace_per_hour = 20;
  s.intake.first_pull_done = true;
  // The times below carry 2 extra seconds to make up for this offset: 1002 s leave 1000 s, or
  // 16:40, 902 s leave 15:00 and 402 s leave 06:40.
  s.run.clock_offset = worker::ClockOffset{2, 0};
  s.panel.active_tab = worker::PanelTab::NeedsYou;

  s.run.stage = worker::WorkStage::Filling;
  s.card.pick_id = "p-current";
  s.card.heading = "Acme";
  s.card.line = "typing your name";
  s.card.progress = 0.25F;

  // Deadlines are counted from the server's clock, 2 s ahead of the local one.
  f.hold("h-edits", "Initech", 1002s).applying_edits = true;
  f.hold("h-edited", "Hooli", 902s).edited_until = f.now() + 60s;
  f.hold("h-plain", "Acme", 402s);
  // This hold has two deadlines. The one for the code is shown: 102 s less the 2 s offset leave
  // 01:40, which is under the two-minute limit for codes and so urgent, although the hold itself
  // has almost an hour left.
  auto& wall = f.hold("h-code", "Globex", 3600s);
  wall.code_deadline = f.now() + 102s;
  wall.awaiting_code = true;

  s.jobs.queue.push_back({pick("q-1", "Umbrella", "Analyst", "workday"), {}, true});
  // The lower-case accented name needs a Unicode-aware capital for its first letter, É. As a
  // handoff, the pick is titled by its job, "Getting Designer ready for you", and not by its
  // company.
  s.jobs.queue.push_back({pick("q-2", "émile & co", "Designer", "ashby", "handoff"), {}, false});

  s.rows.today = {log_row("t-1", "Sent · Acme", worker::LogMark::Receipt, "Acme"),
                  log_row("t-2", "Asked you · Globex", worker::LogMark::Asked, "Globex"),
                  log_row("t-3", "Waiting for your code · Globex", worker::LogMark::Code, "Globex"),
                  log_row("t-4", "Sent · Initech", worker::LogMark::Receipt, "Initech")};
  s.rows.skipped = {log_row("s-1", "Skipped, not guessed · Umbrella", worker::LogMark::Skipped, "Umbrella")};

  // One notice is unread, one read and one dismissed while still unread, so the golden file
  // settles how the two flags act apart and together.
  s.notices = {notice("n-1", false, false, f.now() - 30s), notice("n-2", true, false, f.now() - 2h),
               notice("n-3", false, true, f.now() - 3h)};

  // put_resume returns the digest of the file it writes, and the kit is matched to the folder by
  // digest. So r-1 is on this computer, while the made-up digests of r-2 and r-3 belong to no
  // file.
  const std::string on_disk = f.put_resume("resume.pdf", "the pdf résumé");
  s.resumes.kit = {rendition("r-1", on_disk), rendition("r-2", std::string(64, 'a')),
                   rendition("r-3", std::string(64, 'b'))};
  // The failure is stored under the rendition's id together with the digest that could not be
  // fetched. As it equals the digest r-3 has in the kit, r-3 reads as "no_bytes", where r-2
  // without such an entry is still "pending".
  s.resumes.failed_downloads["r-3"] = std::string(64, 'b');
  s.resumes.kit_received = true;
  s.resumes.kit_error = "Couldn't add the resume. Try again.";

  // Four short options are the most that still show as chips. The select row below has five, one
  // past that limit, and gets a list.
  const std::vector<ParkOption> four = {{"y", "Yes"}, {"n", "No"}, {"m", "Maybe"}, {"l", "Later"}};
  auto chips = needs_row("n-chips", "needs_answer", "single_select", four);
  chips.question_text = "Can you relocate?";
  chips.question_id = "q-77";
  // The age of a row is worked out from this text, so it has to be written in the format the view
  // parses.
  chips.parked_at = core::format_rfc3339(f.now() - 3h);
  auto select = needs_row("n-select", "needs_answer", "single_select",
                          {{"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}, {"e", "E"}});
  auto multi = needs_row("n-multi", "needs_answer", "multi_select", {{"x", "X"}});
  auto yes_no = needs_row("n-bool", "needs_answer", "boolean");
  auto date = needs_row("n-date", "needs_answer", "date");
  auto file = needs_row("n-file", "needs_answer", "file");
  auto text = needs_row("n-text", "needs_answer", "text");
  // This is no time at all. The row has to come through with its question even when its age can't
  // be worked out.
  text.parked_at = "yesterday-ish";
  auto resume = needs_row("n-resume", "resume_missing");
  auto wall_row = needs_row("n-wall", "account_wall");
  // The row has no portal host of its own, so the host has to be taken from this link. The capital
  // A makes letter case part of what the golden file pins.
  wall_row.url = "https://Acme.wd5.myworkdayjobs.com/en-US/careers/job/1";
  auto handed = needs_row("n-handed", "needs_answer", "text");
  // A handed-off row offers no answer field, whatever its kind. The text given first is kept
  // beside the current one, so that both are at hand for the view.
  handed.handed_off = true;
  handed.original_reason_text = "The site asked for a cover letter";
  auto silent = needs_row("n-silent", "engine_error");
  // A row may come without a reason text, and the view must not rely on one.
  silent.reason_text.reset();
  s.needs.rows = {chips, select, multi, yes_no, date, file, text, resume, wall_row, handed, silent};
  s.needs.loading = false;
  // n-handed is now both among the backend's rows and open on this computer, and must come out as
  // one row. h-open below is known only on this computer and gets a row of its own.
  s.handoff.entries.push_back(
      worker::HandoffEntry{"n-handed", "Company n-handed", "Role n-handed", "hold-9", {}, 2});
  s.handoff.entries.push_back(worker::HandoffEntry{"h-open", "Pied Piper", "Engineer", "hold-8", {}, 1});

  // No version is snoozed here, so the offer is shown. With applications held it counts as busy
  // and not as ready to install.
  s.panel.update_offer = worker::UpdateOffer{"0.1.44", "Faster fills.", std::nullopt};
}

TEST(PanelViewGolden, RichState) {
  StateFixture f;
  fill_rich(f);
  expect_golden(f.view(), "rich.json");
}

TEST(PanelViewGolden, UnpairedStart) {
  // Without a pairing the state is left just as the fixture makes it, so this file also pins the
  // view's starting values.
  StateFixture f(/*paired=*/false);
  expect_golden(f.view(), "unpaired.json");
}

TEST(PanelViewGolden, PairedWithNothingToShow) {
  StateFixture f;
  // Each flag set here ends a loading, first-run or one-time state. Leave one out and its card or
  // loading mark would turn up in a view meant to show empty lists.
  f.state.run.offline = false;
  f.state.config.onboarding_seen = true;
  f.state.intake.first_pull_done = true;
  f.state.resumes.kit_received = true;
  f.state.needs.loading = false;
  f.state.config.google_signin_nudge_seen = true;
  expect_golden(f.view(), "empty.json");
}

TEST(PanelViewGolden, OfflineAndPausedWithAnErrorAndTheSetupCard) {
  StateFixture f;
  // The offline flag is not set here; the test counts on the fixture starting offline. Pause, an
  // error and the setup card are then laid over that, so the file shows how they appear side by
  // side.
  f.state.run.paused = true;
  f.state.run.last_error_code = "E_ENGINE_UNAVAILABLE";
  f.state.jobs.resume_breaker = 2;
  f.state.resumes.needed = true;
  f.state.panel.setup_card = sidecar::SetupCard{"Could not download the browser", "Try again.",
                                                "E_SETUP_FAILED", std::nullopt, false};
  expect_golden(f.view(), "offline.json");
}

TEST(PanelView, HeaderFollowsPairingConnectionPauseAndWork) {
  // The inputs come first and the expected results last. The headline also serves as the label of
  // a failing case, although three cases share "Worker is on".
  struct Case {
    bool paired, offline, paused, onboarding_seen, setup;
    worker::WorkStage stage;
    std::optional<std::string> error;
    Screen screen;
    RunState run_state;
    std::string headline;
  };
  using enum worker::WorkStage;
  // The cases set the inputs against each other. Being unpaired outranks being offline in the
  // headline, and offline outranks paused, while the run state of the first case still says
  // Paused. Pause also hides a fill that is under way. With the same error code, Finishing reads
  // as Filling and Idle reads as Error, so running work hides an error.
  const Case cases[] = {
      {true, true, true, true, false, Idle, {}, Screen::Panel, RunState::Paused, "Offline"},
      {false, true, false, true, true, Unpaired, {}, Screen::Setup, RunState::Idle, "Pair this computer"},
      {true, false, false, false, false, Idle, {}, Screen::Onboarding, RunState::Idle, "Worker is on"},
      {true, false, true, true, false, Filling, {}, Screen::Panel, RunState::Paused, "Worker is paused"},
      {true, false, false, true, false, Finishing, "E_X", Screen::Panel, RunState::Filling, "Worker is on"},
      {true, false, false, true, false, Idle, "E_X", Screen::Panel, RunState::Error, "Worker is on"},
  };
  for (const auto& c : cases) {
    StateFixture f(c.paired);
    f.state.run.offline = c.offline;
    f.state.run.paused = c.paused;
    f.state.config.onboarding_seen = c.onboarding_seen;
    // first_run_card stands in for whatever the sidecar would report; the presence of a card is
    // enough to bring up the setup screen for an unpaired computer.
    if (c.setup) f.state.panel.setup_card = sidecar::first_run_card();
    f.state.run.stage = c.stage;
    f.state.run.last_error_code = c.error;
    const PanelView view = f.view();
    EXPECT_EQ(view.screen, c.screen) << c.headline;
    EXPECT_EQ(view.run_state, c.run_state) << c.headline;
    EXPECT_EQ(view.headline, c.headline);
    // The connection follows the offline flag alone, whatever the screen or run state says.
    EXPECT_EQ(view.connection, c.offline ? Connection::Offline : Connection::Online);
  }
}

// While no fill may start for want of the account's settings, the headline says so in place of "Worker is
// on", and once a pull of them has gone wrong a card says why; both go the moment they come. Offline and
// paused keep their own headlines; offline, the offline card says it all.
TEST(PanelView, TheHeaderAndACardSayWhyNothingIsFilledWhileTheSettingsAreToCome) {
  // Asked means no answer yet and no failure. Unreadable means an answer came for this pairing but
  // a field that can stop the worker could not be read. UnreadAfterRead is that same state with a
  // later pull that failed.
  enum class Settings { Known, Asked, Failed, FailedEarlierPairing, Unreadable, UnreadAfterRead };
  struct Case {
    const char* name;
    Settings settings;
    bool offline = false;
    bool paused = false;
    std::string headline;
    std::optional<std::string_view> note;
  };
  const std::string waiting(kWaitingForSettings);
  // Two rules show in the expected notes. A failed pull outranks an unreadable field, since the
  // last but two gives the unreached text and not the unreadable one. Pausing changes the headline
  // but keeps the note, while being offline drops the note as well.
  const Case cases[] = {
      {"known", Settings::Known, false, false, "Worker is on", std::nullopt},
      {"asked", Settings::Asked, false, false, waiting, std::nullopt},
      {"failed", Settings::Failed, false, false, waiting, kSettingsUnreached},
      {"failed for the pairing before", Settings::FailedEarlierPairing, false, false, waiting, std::nullopt},
      {"a stop field unreadable", Settings::Unreadable, false, false, waiting, kSettingsUnreadable},
      {"unreadable, then failed", Settings::UnreadAfterRead, false, false, waiting, kSettingsUnreached},
      {"failed while paused", Settings::Failed, false, true, "Worker is paused", kSettingsUnreached},
      {"failed while offline", Settings::Failed, true, false, "Offline", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture f;
    auto& intake = f.state.intake;
    f.state.run.offline = c.offline;
    f.state.run.paused = c.paused;
    f.state.config.onboarding_seen = true;
    // Settings count as known when this field names the current pairing, so clearing it puts the
    // state back to waiting.
    if (c.settings != Settings::Known) intake.settings_pairing.reset();
    if (c.settings == Settings::FailedEarlierPairing) {
      // The failure has to be recorded before the pairing ends, because it stores the pairing it
      // happened under. After the new pairing begins the two no longer match, and the old failure
      // must not be blamed on the new account.
      intake.settings_pull_failed = f.state.api.pairing();
      worker::end_pairing(f.state);
      worker::begin_pairing(f.state, std::string("device-token-2"));
    }
    if (c.settings == Settings::Unreadable || c.settings == Settings::UnreadAfterRead) {
      // The answer did arrive for this pairing, so the matching pairing alone is not enough: as
      // long as a stop field is listed as unread, nothing may be filled.
      intake.settings_pairing = f.state.api.pairing();
      intake.settings_unread_stops = {"paused"};
    }
    if (c.settings == Settings::Failed || c.settings == Settings::UnreadAfterRead)
      intake.settings_pull_failed = f.state.api.pairing();
    const PanelView view = f.view();
    EXPECT_EQ(view.headline, c.headline);
    EXPECT_EQ(view.settings_note, c.note);
    // Waiting for settings is told by the headline and the note only. The run state stays Idle, or
    // Paused, and does not turn into Error even after a failed pull.
    EXPECT_EQ(view.run_state, c.paused ? RunState::Paused : RunState::Idle);

    // The answer that makes them known takes both away.
    intake.settings_pairing = f.state.api.pairing();
    intake.settings_unread_stops.clear();
    // The pairing is asked for afresh above because one case has replaced it. With the unread
    // fields and the failure cleared too, each case ends in the same known state.
    intake.settings_pull_failed.reset();
    const PanelView known = f.view();
    // The order of the conditions is the order of rank: offline first, then paused, then on.
    EXPECT_EQ(known.headline, c.offline ? "Offline" : c.paused ? "Worker is paused" : "Worker is on");
    EXPECT_EQ(known.settings_note, std::nullopt);
  }
}

TEST(PanelView, HeldTimesTurnUrgentAtTheirThresholds) {
  struct Case {
    std::chrono::seconds left;
    bool code;
    std::string trailing;
    TrailingTone tone;
  };
  // Both limits include their own value: 300 s for a hold and 120 s for a code are already urgent,
  // one second more is not. A time that has passed stays at 00:00 and does not go negative. There
  // is no hour field, so 7500 s read as 125 minutes.
  const Case cases[] = {
      {300s, false, "held · 05:00", TrailingTone::Warning},
      {301s, false, "held · 05:01", TrailingTone::Steel},
      {120s, true, "code · 02:00", TrailingTone::Warning},
      {121s, true, "code · 02:01", TrailingTone::Steel},
      {-5s, false, "held · 00:00", TrailingTone::Warning},
      {7500s, false, "held · 125:00", TrailingTone::Steel},
  };
  for (const auto& c : cases) {
    StateFixture f;
    // A case about a code gets a hold of 9999 s, far from the time expected, so a view that
    // counted down to the wrong deadline would fail on both text and tone.
    auto& held = f.hold("p", "Acme", c.code ? 9999s : c.left);
    if (c.code) held.code_deadline = f.now() + c.left;
    // Half a second more is dropped, never rounded up.
    const PanelView view = build_view(f.state, ViewInputs{.local_now = f.now() - 500ms});
    ASSERT_EQ(view.queue.size(), 1U);
    EXPECT_EQ(view.queue[0].trailing, c.trailing);
    // The tone is judged on whole seconds, like the text. The first case really has 300.5 s left,
    // which is over the limit of 300, yet it must be urgent because the person reads 05:00.
    EXPECT_EQ(view.queue[0].trailing_tone, c.tone) << c.trailing;
  }

  StateFixture past;
  // A hold past its deadline that is still in the state keeps its card at 00:00 and is still
  // counted among those waiting, until it is removed.
  past.hold("p", "Acme", -10s);
  const PanelView view = past.view();
  ASSERT_TRUE(view.held);
  EXPECT_EQ(view.held->line, "Acme · 00:00 left");
  EXPECT_TRUE(view.held->urgent);
  EXPECT_EQ(view.subhead, "1 waiting for you");
}

// The page sets the company apart from the countdown after it (a name may run right to left), so the card
// carries it beside the line, which stays as written.
TEST(PanelView, TheHeldCardCarriesItsCompanyBesideTheLine) {
  struct Case {
    std::string company;
    bool code;
    std::string line;
    // Null when the line names no company, as with the code line, so the page has nothing to set
    // apart.
    std::optional<std::string> apart;
    // The held object as JSON. It is parsed and dumped again before it is compared, so spacing
    // here does not matter, but ordered_json keeps the key order and a moved key fails the test.
    std::string written;
  };
  // 400 s are 6 minutes and 40 seconds. The second company contains the very separator the line
  // uses: cutting the line at the first one would give "Acme" and lose "Labs", which is why the
  // name has to travel in a field of its own.
  const Case cases[] = {
      {"شركة النور", false, "شركة النور · 06:40 left", "شركة النور",
       R"({"line":"شركة النور · 06:40 left","urgent":false,"awaiting_code":false,"company":"شركة النور"})"},
      {"Acme · Labs", false, "Acme · Labs · 06:40 left", "Acme · Labs",
       R"({"line":"Acme · Labs · 06:40 left","urgent":false,"awaiting_code":false,"company":"Acme · Labs"})"},
      {"شركة النور", true, "Waiting for the code from your phone · 06:40", std::nullopt,
       R"({"line":"Waiting for the code from your phone · 06:40","urgent":false,"awaiting_code":true,"company":null})"},
  };
  for (const auto& c : cases) {
    StateFixture f;
    auto& held = f.hold("p", c.company, c.code ? 9999s : 400s);
    // The line for a code counts down to this deadline, so it gets the 400 s, and the hold is set
    // far beyond it.
    if (c.code) held.code_deadline = f.now() + 400s;
    const PanelView view = build_view(f.state, ViewInputs{.local_now = f.now()});
    ASSERT_TRUE(view.held) << c.line;
    EXPECT_EQ(view.held->line, c.line);
    EXPECT_EQ(view.held->company, c.apart) << c.line;
    // Keys in their order: the company comes after the keys the page always read.
    EXPECT_EQ(ordered_json::parse(write_view(view)).at("held").dump(), ordered_json::parse(c.written).dump());
  }
}

// Each line that names a company or a job carries the name as the line writes it, so the page can set it
// apart; the lines stay as written.
TEST(PanelView, EveryLineThatNamesSomethingCarriesTheNameAsWritten) {
  // Company and job are different texts, so a row that carried one where its title has the other
  // would be caught.
  const std::string company = "شركة النور";
  const std::string job = "מעצב מוצר";
  StateFixture f;
  // The held application comes first in the queue, then the picks in their own order. That gives
  // index 0 for the hold, 1 for the plain pick and 2 for the handoff.
  f.hold("h", company, 400s);
  f.state.jobs.queue.push_back({pick("q", company, job), {}, false});
  f.state.jobs.queue.push_back({pick("q-handoff", company, job, "ashby", "handoff"), {}, false});

  const auto queue = f.view().queue;
  ASSERT_EQ(queue.size(), 3U);
  for (const auto& [row, title, name] : {std::tuple{queue[0], "Applying to " + company, company},
                                         std::tuple{queue[1], "Applying to " + company, company},
                                         std::tuple{queue[2], "Getting " + job + " ready for you", job}}) {
    EXPECT_EQ(row.title, title);
    // The name to set apart follows the title: the company for an ordinary application, the job
    // for a handoff. The company field below stays the company in all three rows, since the meta
    // text starts with it.
    EXPECT_EQ(row.title_name, name) << row.pick_id;
    EXPECT_TRUE(row.meta.starts_with(company + " · ")) << row.meta;
    EXPECT_EQ(row.company, company) << row.pick_id;
  }

  f.state.card.heading = company;
  EXPECT_EQ(f.view().current->title_name, company);
  // The heading still holds the company here. A handoff has to take its name from handoff_name
  // instead, or the title and the name set apart would disagree.
  f.state.card.is_handoff = true;
  f.state.card.handoff_name = job;
  EXPECT_EQ(f.view().current->title, "Getting " + job + " ready for you");
  EXPECT_EQ(f.view().current->title_name, job);
  // With a handoff fill recorded next to the card, the name must still be the job.
  f.state.handoff.fill = worker::HandoffFill{"q-handoff", job, "opening the posting", 0};
  EXPECT_EQ(f.view().current->title_name, job);

  // The fields are looked up again in the written JSON, because a field filled in the view but
  // left out by the writer would never reach the page.
  const auto written = ordered_json::parse(write_view(f.view()));
  EXPECT_EQ(written.at("current").at("title_name"), job);
  EXPECT_EQ(written.at("queue").at(0).at("company"), company);
  EXPECT_EQ(written.at("queue").at(2).at("title_name"), job);
}

TEST(PanelView, NextMarksTheFirstQueuedPickUnlessItsCompanyIsBeingFilled) {
  StateFixture f;
  f.state.jobs.queue.push_back({pick("a", "Acme"), {}, false});
  f.state.jobs.queue.push_back({pick("b", "Globex"), {}, false});
  auto view = f.view();
  EXPECT_EQ(view.queue[0].trailing, "next");
  EXPECT_EQ(view.queue[1].trailing, "");
  EXPECT_EQ(view.counts.queued, 2U);

  // The heading names the company being filled, which is also that of the first queued pick. That
  // pick loses its mark, and the mark does not move on to Globex.
  f.state.card.heading = "Acme";
  view = f.view();
  EXPECT_EQ(view.queue[0].trailing, "");
  EXPECT_EQ(view.queue[1].trailing, "");
}

TEST(PanelView, ProgressIsAShortFloatAndNullWhenNotFinite) {
  StateFixture f;
  // The heading gives the view a current card, and with it a progress to write.
  f.state.card.heading = "Acme";
  // The comma in each expected text marks the end of the number, so 0 can't match the start of
  // 0.1. Widened to double, 0.1F would be written as 0.10000000149011612, so it must be written as
  // a float. JSON has no NaN or infinity, hence null.
  for (const auto& [progress, written] : std::vector<std::pair<float, std::string>>{
           {0.0F, R"("progress":0,)"},
           {0.1F, R"("progress":0.1,)"},
           {1.0F, R"("progress":1,)"},
           {std::numeric_limits<float>::quiet_NaN(), R"("progress":null,)"},
           {std::numeric_limits<float>::infinity(), R"("progress":null,)"}}) {
    f.state.card.progress = progress;
    EXPECT_NE(write_view(f.view()).find(written), std::string::npos) << written;
  }
}

TEST(PanelView, UpdateOfferIsHiddenOnlyWhileThatVersionIsSnoozed) {
  StateFixture f;
  f.state.panel.update_offer = worker::UpdateOffer{"0.2.0", "notes", std::nullopt};
  // A snooze hides the offer when two things hold at once: it names the version on offer and its
  // end has not come. The steps below break one at a time.
  f.state.config.update_snoozed = config::UpdateSnooze{"0.2.0", f.now() + 1h};
  EXPECT_FALSE(f.view().update);
  // The snooze still has an hour to run but is for another version, so the offer for 0.2.0 is
  // shown.
  f.state.config.update_snoozed->version = "0.1.9";
  ASSERT_TRUE(f.view().update);
  // The version matches again, but the snooze ended a second ago.
  f.state.config.update_snoozed = config::UpdateSnooze{"0.2.0", f.now() - 1s};
  ASSERT_TRUE(f.view().update);
  // A held application does not hide the offer; it marks it busy, and so not ready.
  f.hold("p", "Acme", 100s);
  EXPECT_TRUE(f.view().update->busy);
  EXPECT_FALSE(f.view().update->ready);
}

TEST(PanelTexts, LettersNamesAndAges) {
  // The capital is made by Unicode rules and not byte by byte. It can be longer than one letter,
  // as ß becomes SS, so code that uses it must not count on a single character.
  EXPECT_EQ(first_letter("émile"), "É");
  EXPECT_EQ(first_letter(""), "");
  EXPECT_EQ(first_letter("ßeta"), "SS");
  EXPECT_EQ(ats_display_name("workday"), "Workday");
  EXPECT_EQ(ats_display_name("greenhouse"), "Greenhouse");
  EXPECT_EQ(ats_display_name(""), "");

  // A fixed start keeps the ages exact. The last check below expects the largest 64-bit count of
  // nanoseconds in whole days, which comes to 106751.
  const core::WallTime now = core::ManualClock::kDefaultWallStart;
  // The values sit on both sides of each change of unit, and the units are cut off, not rounded:
  // 3599 s are 59 minutes and 86399 s are 23 hours. Yesterday covers the second full day, from
  // 86400 to 172799 s. A time in the future reads as "just now".
  const std::pair<std::int64_t, std::string> ages[] = {
      {-30, "just now"},     {59, "just now"},       {60, "1m ago"},
      {3'599, "59m ago"},    {3'600, "1h ago"},      {86'399, "23h ago"},
      {86'400, "yesterday"}, {172'799, "yesterday"}, {172'800, "2d ago"},
  };
  for (const auto& [seconds, text] : ages)
    EXPECT_EQ(ago_text(now, now - std::chrono::seconds(seconds)), text);
  // A time from outside far in the past saturates instead of overflowing.
  EXPECT_EQ(ago_text(now, core::WallTime::min()), fmt::format("{}d ago", INT64_MAX / 1'000'000'000 / 86'400));
}

TEST(ResumeKitView, MarksTheFilesAFillWouldUse) {
  StateFixture f;
  const std::string word = f.put_resume("b.docx", "word");
  const std::string pdf = f.put_resume("c.PDF", "pdf");
  f.state.resumes.kit = {rendition("A", std::string(64, '0')), rendition("B", word), rendition("C", pdf)};
  f.state.resumes.kit_received = true;
  // Each call builds a new view, so it reflects the state and the folder as they are at that
  // moment.
  auto used = [&] {
    std::vector<std::string> ids;
    for (const auto& row : f.view().resume_kit) {
      if (row.used_for_applications) ids.push_back(row.id);
    }
    return ids;
  };
  // A has no file on this computer, so it can't be used. C counts although its extension is in
  // capitals.
  EXPECT_EQ(used(), (std::vector<std::string>{"B", "C"}));
  EXPECT_FALSE(f.view().resume_kit_banner);

  // Choosing a résumé narrows the use to it. A is chosen but not here, and the others do not step
  // in for it, so nothing is used.
  f.state.resumes.kit[0].chosen = true;
  EXPECT_TRUE(used().empty());

  f.state.resumes.kit[0].chosen = false;
  // Until the kit has been received, its rows are not taken as settled: no file is marked as used
  // and the view reports loading instead.
  f.state.resumes.kit_received = false;
  EXPECT_TRUE(used().empty());
  EXPECT_TRUE(f.view().resume_kit_loading);
}

TEST(ResumeKitView, FollowsTheFileByContentNotByName) {
  StateFixture f;
  const std::string sha = f.put_resume("mine.pdf", "version one");
  f.state.resumes.kit = {rendition("A", sha)};
  f.state.resumes.kit_received = true;
  // The lambda returns a copy of the row, so it outlives the temporary view it came from. A new
  // view on each call also means the folder is looked at again.
  auto row = [&] { return f.view().resume_kit.at(0); };
  EXPECT_TRUE(row().on_this_device);
  EXPECT_EQ(row().sync_state, "local");

  // Only the name changes. The bytes and so the digest stay the same, which is why the row still
  // counts as local.
  std::filesystem::rename(f.data / "resumes" / "mine.pdf", f.data / "resumes" / "renamed.pdf");
  EXPECT_TRUE(row().on_this_device);

  // Changed content with a new length is seen even inside the same second.
  ombrel::testing::write_text(f.data / "resumes" / "renamed.pdf", "version two, longer");
  // The new text has 19 bytes and the old one 11. The kit still asks for the old digest, which no
  // file in the folder has now, so the row goes back to pending and the banner asks for a file.
  EXPECT_FALSE(row().on_this_device);
  EXPECT_EQ(row().sync_state, "pending");
  ASSERT_TRUE(f.view().resume_kit_banner);
  EXPECT_EQ(f.view().resume_kit_banner->title, "Add your resume on this computer.");

  // The entry counts because its digest is the one the kit asks for, which turns pending into
  // "no_bytes".
  f.state.resumes.failed_downloads["A"] = sha;
  EXPECT_EQ(row().sync_state, "no_bytes");

  // An empty kit never asks for a résumé, whatever lies in the folder.
  f.state.resumes.kit.clear();
  EXPECT_FALSE(f.view().resume_kit_banner);
}

TEST(ResumeKitView, PdfIsTheExtensionAfterTheLastDot) {
  // A name that is nothing but a dot and letters, like ".pdf", has no extension, and neither does
  // "pdf" without a dot. In "a.pdf.docx" the last part decides, so it is no PDF.
  for (const auto& [name, pdf] : std::vector<std::pair<std::string, bool>>{{"a.pdf", true},
                                                                           {"a.PdF", true},
                                                                           {"a.docx.pdf", true},
                                                                           {"a.pdf.docx", false},
                                                                           {".pdf", false},
                                                                           {"..", false},
                                                                           {"pdf", false}}) {
    EXPECT_EQ(is_pdf_file(name), pdf) << name;
  }
}

TEST(NeedsYouView, AnswerLayoutsAndChips) {
  // Makes n options with labels of a chosen length, the two measures that decide between chips and
  // a list.
  const auto options = [](std::size_t n, std::size_t label_length = 3) {
    std::vector<ParkOption> list;
    for (std::size_t i = 0; i < n; ++i) list.push_back({std::to_string(i), std::string(label_length, 'x')});
    return list;
  };
  struct Case {
    std::optional<std::string> reason, kind;
    bool handed_off;
    std::vector<ParkOption> options;
    AnswerLayout layout;
  };
  const std::string need = "needs_answer";
  // A reason other than needs_answer, or a handoff, means no answer field, whatever the kind.
  // Chips need at most four options with labels of at most 28 characters: five options, or labels
  // of 29, give a list. A choice without options, or a kind not known here, falls back to free
  // text so the person can still answer.
  const Case cases[] = {
      {need, std::nullopt, false, {}, AnswerLayout::Text},
      {need, "file", false, {}, AnswerLayout::None},
      {need, "date", false, {}, AnswerLayout::Date},
      {need, "boolean", false, {}, AnswerLayout::YesNo},
      {need, "multi_select", false, options(2), AnswerLayout::Multi},
      {need, "multi_select", false, {}, AnswerLayout::Text},
      {need, "single_select", false, {}, AnswerLayout::Text},
      {need, "single_select", false, options(4), AnswerLayout::Chips},
      {need, "single_select", false, options(5), AnswerLayout::Select},
      {need, "single_select", false, options(2, 29), AnswerLayout::Select},
      {need, "single_select", false, options(2, 28), AnswerLayout::Chips},
      {need, "single_select", true, options(2), AnswerLayout::None},
      {need, "essay", false, {}, AnswerLayout::Text},
      {std::string("engine_error"), "text", false, {}, AnswerLayout::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_layout(c.reason, c.handed_off, c.kind, c.options), c.layout)
        << c.kind.value_or("none") << " " << c.options.size();
  }
  // Labels count characters, not bytes: 28 two-byte letters still make a chip.
  std::vector<ParkOption> accented = {{"a", std::string()}};
  // In UTF-8 the label takes 56 bytes, so a limit applied to bytes would see more than 28 and
  // choose a list.
  for (int i = 0; i < 28; ++i) accented[0].label += "é";
  EXPECT_EQ(answer_layout(need, false, std::string("single_select"), accented), AnswerLayout::Chips);

  EXPECT_EQ(kind_chip(std::string("single_select"), 4), "Pick one of 4");
  // With no options the count is left out, so the chip never says "Pick one of 0".
  EXPECT_EQ(kind_chip(std::string("single_select"), 0), "Pick one");
  EXPECT_EQ(kind_chip(std::string("essay"), 0), std::nullopt);
}

TEST(NeedsYouView, HandOffsAndResumeParksReadAsThePersonNeedsThem) {
  StateFixture f;
  auto resume_row = needs_row("p-resume", "resume_missing");
  auto handed = needs_row("p-handed", "needs_answer", "text");
  handed.reason_text = "Opening on your computer";
  f.state.needs.rows = {resume_row, handed};
  f.state.handoff.entries.push_back(
      worker::HandoffEntry{"p-open", "Pied Piper", "Engineer", std::nullopt, {}, 1});
  f.state.handoff.entries.push_back(worker::HandoffEntry{"p-handed", "Company", "Role", "hold-1", {}, 2});
  f.state.jobs.queue.push_back({pick("p-queued", "Hooli", "Designer", "lever", "handoff"), {}, false});
  f.state.jobs.queue.push_back({pick("p-handed", "Company", "Role", "lever", "handoff"), {}, false});
  // No browser slot is free, so picks still in the queue have to say what they wait for and what
  // the person can do about it.
  f.state.jobs.free_slot->store(false);
  f.state.handoff.waiting_for_browser.insert("p-queued");

  auto view = f.view().needs_you;
  // p-handed is in the backend's rows, among the open handoffs and in the queue, but makes one
  // row. The order is the handoff known only here, then the backend's rows in their order, then
  // the queued handoff.
  ASSERT_EQ(view.rows.size(), 4U);
  EXPECT_EQ(view.count, 4U);
  EXPECT_EQ(view.rows[0].pick_id, "p-open");
  EXPECT_FALSE(view.rows[0].show_it);
  EXPECT_EQ(view.rows[0].reason_text,
            "Ready on your computer. Check anything in an orange box, then press Submit.");
  EXPECT_EQ(view.rows[1].reason_text, "No resume on this computer yet.");
  EXPECT_TRUE(view.rows[1].needs_resume);
  // Listed by the backend and open here: once, from the backend's row; still in the queue, so its status.
  EXPECT_EQ(view.rows[2].pick_id, "p-handed");
  // The backend's row was not marked as handed off; the open entry on this computer makes it so.
  // That also takes away the text field its kind would have given.
  EXPECT_TRUE(view.rows[2].handed_off);
  EXPECT_TRUE(view.rows[2].show_it);
  EXPECT_EQ(view.rows[2].answer_layout, AnswerLayout::None);
  EXPECT_EQ(
      view.rows[2].reason_text,
      "Waiting for a free browser. Close your other Ombrel window, or approve or skip a held application.");
  EXPECT_EQ(view.rows[3].pick_id, "p-queued");

  // The card and the stage now say that p-queued is being filled, so its row changes from waiting
  // to a warning to leave the window alone.
  f.state.card.pick_id = "p-queued";
  f.state.run.stage = worker::WorkStage::Filling;
  // With a kit file on this computer, the parked row no longer asks for a résumé, although the
  // backend still lists it as missing.
  const std::string sha = f.put_resume("cv.pdf", "cv");
  f.state.resumes.kit = {rendition("r", sha)};
  view = f.view().needs_you;
  EXPECT_EQ(view.rows[3].reason_text, "Filling it in on your computer. Wait until it stops.");
  EXPECT_EQ(view.rows[1].reason_text, "Resume found. Trying again on the next run.");
  EXPECT_FALSE(view.rows[1].needs_resume);
}

TEST(NeedsYouView, AccountWallHostComesFromTheRowOrItsLink) {
  StateFixture f;
  auto given = needs_row("a", "account_wall");
  // The link of this row is on another host, so the expected value can only have come from this
  // field.
  given.portal_host = "acme.wd5.myworkdayjobs.com";
  auto unnormalised = needs_row("b", "account_wall");
  // A given host that is not in lower case is not used and not corrected either. The host of the
  // link takes its place, which is why the link names a different company.
  unnormalised.portal_host = "ACME.wd5.myworkdayjobs.com";
  unnormalised.url = "https://globex.wd1.myworkdayjobs.com/x";
  auto elsewhere = needs_row("c", "account_wall");
  // The link leads to no Workday host, so there is no portal to name. The row is an account wall
  // all the same, so code that reads it must allow for a missing host.
  elsewhere.url = "https://jobs.lever.co/x";
  auto other = needs_row("d", "needs_answer");
  // The host is dropped when the reason is not an account wall, even if the row has a well-formed
  // one.
  other.portal_host = "acme.wd5.myworkdayjobs.com";
  f.state.needs.rows = {given, unnormalised, elsewhere, other};
  const auto rows = f.view().needs_you.rows;
  EXPECT_EQ(rows[0].portal_host, "acme.wd5.myworkdayjobs.com");
  EXPECT_EQ(rows[1].portal_host, "globex.wd1.myworkdayjobs.com");
  EXPECT_EQ(rows[2].portal_host, std::nullopt);
  EXPECT_TRUE(rows[2].account_wall);
  EXPECT_EQ(rows[3].portal_host, std::nullopt);
  EXPECT_FALSE(rows[3].account_wall);
}

}  // namespace
}  // namespace ombrel::panel
