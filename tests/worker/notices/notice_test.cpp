/*
 * Checks the life of a notice list: reading and writing it as JSON, deciding whether a draft is
 * added, folded into an earlier notice or turned away, and pruning what is saved. Most tests hand
 * a plain list and a fixed time to the parsing, inserting and pruning functions, so ages are exact
 * to the second. The last test goes through a worker state with a manual clock, where adding also
 * saves and the file must equal the list in memory. Lists run newest first, and the insertion and
 * size-limit checks depend on that order.
 */
#include "worker/notices/notice.hpp"

#include <gtest/gtest.h>

#include "core/files/files.hpp"
#include "core/log/capture_sink.hpp"
#include "core/runtime/manual_clock.hpp"
#include "support/scratch.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::ScratchDir;

const std::filesystem::path kFixtures =
    std::filesystem::path(OMBREL_TEST_SOURCE_DIR) / "worker/notices/fixtures";

// The fraction is added to whole Unix seconds, so utc(1'748'678'400, 123ms) is
// 2025-05-31T08:00:00.123Z, 26 hours before kNow.
core::UtcTime utc(std::int64_t unix_seconds, std::chrono::nanoseconds fraction = {}) {
  return core::UtcTime(std::chrono::seconds(unix_seconds)) + fraction;
}

// 2025-06-01T10:00:00Z
const core::UtcTime kNow = utc(1'748'772'000);

// Every notice built here has the same id, so tests tell notices apart by kind, time, link or
// host. Fields not set here keep the defaults of Notice, which the tests count on being unread,
// undismissed and unresolved.
Notice notice(NoticeKind kind, core::UtcTime created_at, std::optional<std::string> host = std::nullopt) {
  Notice n;
  n.id = "3f2b7c1e-5d4a-4b6c-8e9f-0a1b2c3d4e5f";
  n.kind = kind;
  n.title = "t";
  n.created_at = created_at;
  n.portal_host = std::move(host);
  return n;
}

// The title "new" differs from the "t" that notice() gives, so a test can see which of the two is
// at the front. For drafts without a link, the different title does not get them past a recent
// match.
NoticeDraft draft(NoticeKind kind, std::optional<std::string> host = std::nullopt) {
  return NoticeDraft{
      .kind = kind, .severity = NoticeSeverity::Info, .title = "new", .portal_host = std::move(host)};
}

TEST(NoticeFile, ReadsAnyUuidFormAndAnyOffset) {
  // A folder that isn't there gives an empty list rather than an error, as on a first run with
  // nothing saved yet.
  const auto notices = load_notices(kFixtures.parent_path() / "fixtures-as-dir-does-not-exist");
  EXPECT_TRUE(notices.empty());

  const auto list = parse_notices(read_text(kFixtures / "valid.json"));
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  const Notice& first = (*list)[0];
  EXPECT_EQ(first.id, "6f9619ff-8b86-4d01-b42d-00cf4fc964ff");
  EXPECT_EQ(first.kind, NoticeKind::Offline);
  EXPECT_EQ(first.severity, NoticeSeverity::Info);
  EXPECT_EQ(first.created_at, kNow);
  EXPECT_EQ(first.detail, std::nullopt);
  EXPECT_EQ(first.link, std::nullopt);
  const Notice& second = (*list)[1];
  EXPECT_EQ(second.kind, NoticeKind::LockboxSaved);
  EXPECT_EQ(second.severity, NoticeSeverity::NeedsYou);
  EXPECT_EQ(second.created_at, utc(1'748'678'400, 123ms));
  EXPECT_TRUE(second.read);
  EXPECT_EQ(second.link, NoticeLink{"p-1"});
  EXPECT_EQ(second.resolved_at, utc(1'748'682'000));
  EXPECT_EQ(second.portal_host, "acme.myworkdayjobs.com");
  // A list written before notices named their names reads with none.
  EXPECT_TRUE(second.names.empty());
}

TEST(NoticeFile, OneBadNoticeEmptiesTheWholeList) {
  for (const char* file : {"missing_read.json", "unknown_kind.json", "unknown_severity.json", "bad_id.json",
                           "bad_time.json", "link_without_pick.json", "repeated_key.json", "object.json"}) {
    ScratchDir scratch;
    // load_notices takes a folder and looks for notices.json in it, so the fixture is copied under
    // that name into a folder of its own.
    std::filesystem::copy_file(kFixtures / file, scratch / "notices.json");
    log::ScopedCapture capture;
    EXPECT_TRUE(load_notices(scratch.path()).empty()) << file;
    // A list that can't be read is dropped without a log record, unlike a failed write, which
    // warns.
    EXPECT_TRUE(capture.sink().records().empty()) << file;
  }
}

TEST(NoticeFile, WritesTwelveKeysCompactWithUtcTimes) {
  // A fraction is written with three digits, so 120ms becomes ".120Z", while the whole second in
  // resolved_at is written with no fraction at all.
  Notice n = notice(NoticeKind::ServerHiccup, utc(1'748'772'000, 120ms));
  n.title = "Ombrel's server is having a \"moment\"";
  n.resolved_at = utc(1'748'772'060);
  n.names = {"שלום.example"};
  EXPECT_EQ(
      write_notices({n}),
      R"([{"id":"3f2b7c1e-5d4a-4b6c-8e9f-0a1b2c3d4e5f","kind":"server_hiccup","severity":"info",)"
      R"("title":"Ombrel's server is having a \"moment\"","detail":null,"created_at":"2025-06-01T10:00:00.120Z",)"
      R"("read":false,"dismissed":false,"link":null,"resolved_at":"2025-06-01T10:01:00Z","portal_host":null,)"
      R"("names":["שלום.example"]}])");
  EXPECT_EQ(write_notices({}), "[]");
}

TEST(NoticeFile, EveryKindAndSeverityRoundTrips) {
  NoticeList list;
  // The cast needs the kinds to be numbered 0 to 15 without gaps. A kind added after those is not
  // covered until this bound grows with it.
  for (int k = 0; k < 16; ++k) {
    Notice n = notice(static_cast<NoticeKind>(k), kNow - std::chrono::seconds(k));
    n.severity = k % 2 ? NoticeSeverity::NeedsYou : NoticeSeverity::Info;
    n.link = NoticeLink{"p-" + std::to_string(k)};
    // Names go to 0, 3, 6, 9, 12 and 15 only, so both filled and empty name lists make the round
    // trip.
    if (k % 3 == 0) n.names = {"Company " + std::to_string(k), "Job " + std::to_string(k)};
    list.push_back(n);
  }
  const auto text = write_notices(list);
  EXPECT_EQ(parse_notices(text).value(), list);
  // The round trip would still pass if writer and parser changed a spelling together, which would
  // make saved lists unreadable, so some spellings are checked as literal text.
  EXPECT_NE(text.find(R"("kind":"failed_handoff_receipt")"), std::string::npos);
  EXPECT_NE(text.find(R"("kind":"lockbox_returned")"), std::string::npos);
  EXPECT_EQ(notice_kind_name(NoticeKind::CircuitBreakerTripped), "circuit_breaker_tripped");
  EXPECT_EQ(notice_severity_name(NoticeSeverity::NeedsYou), "needs_you");
}

TEST(AddNotice, ARecentOpenNoticeOfTheSameKindAndHostBlocksANewOne) {
  struct Case {
    const char* name;
    NoticeList before;
    NoticeDraft draft;
    bool added;
  };
  Notice resolved = notice(NoticeKind::Offline, kNow - 10s);
  resolved.resolved_at = kNow - 5s;
  Notice dismissed = notice(NoticeKind::Offline, kNow - 10s);
  dismissed.dismissed = true;
  dismissed.read = true;
  // A match blocks while its age in whole seconds is under 600: 599.9 s is cut to 599 and blocks,
  // 600 does not. A notice dated an hour ahead has an age of -3600 s, so it blocks too. In the
  // last case the search stops at the first match, 700 s old, and never weighs the one 10 s old
  // behind it.
  const Case cases[] = {
      {"599 s apart", {notice(NoticeKind::Offline, kNow - 599s)}, draft(NoticeKind::Offline), false},
      {"599.9 s apart counts as 599",
       {notice(NoticeKind::Offline, kNow - 599'900ms)},
       draft(NoticeKind::Offline),
       false},
      {"600 s apart", {notice(NoticeKind::Offline, kNow - 600s)}, draft(NoticeKind::Offline), true},
      {"resolved match", {resolved}, draft(NoticeKind::Offline), true},
      {"read and dismissed play no part", {dismissed}, draft(NoticeKind::Offline), false},
      {"another kind", {notice(NoticeKind::ServerHiccup, kNow - 1s)}, draft(NoticeKind::Offline), true},
      {"another host",
       {notice(NoticeKind::LockboxSaved, kNow, "a.example")},
       draft(NoticeKind::LockboxSaved, "b.example"),
       true},
      {"same host",
       {notice(NoticeKind::LockboxSaved, kNow, "a.example")},
       draft(NoticeKind::LockboxSaved, "a.example"),
       false},
      {"host against no host",
       {notice(NoticeKind::LockboxSaved, kNow)},
       draft(NoticeKind::LockboxSaved, "a.example"),
       true},
      {"created in the future blocks",
       {notice(NoticeKind::Offline, kNow + 3600s)},
       draft(NoticeKind::Offline),
       false},
      {"future until 600 s after it",
       {notice(NoticeKind::Offline, kNow - 600s)},
       draft(NoticeKind::Offline),
       true},
      {"only the first match counts",
       {notice(NoticeKind::Offline, kNow - 700s), notice(NoticeKind::Offline, kNow - 10s)},
       draft(NoticeKind::Offline),
       true},
  };
  for (const auto& c : cases) {
    // The insertion changes the list it is given, so it works on a copy and c.before stays as the
    // measure for the size.
    NoticeList list = c.before;
    EXPECT_EQ(insert_notice(list, c.draft, kNow), c.added) << c.name;
    EXPECT_EQ(list.size(), c.before.size() + (c.added ? 1 : 0)) << c.name;
    if (c.added) {
      const Notice& added = list.front();
      EXPECT_EQ(added.title, "new");
      EXPECT_EQ(added.created_at, kNow);
      EXPECT_FALSE(added.read);
      EXPECT_FALSE(added.dismissed);
      EXPECT_EQ(added.resolved_at, std::nullopt);
      EXPECT_EQ(added.id.size(), 36u);
      // Index 14 follows 8 digits, a hyphen, 4 digits and another hyphen, so it is the first digit
      // of the third group, where a UUID holds its version.
      EXPECT_EQ(added.id[14], '4') << "a version 4 UUID";
    }
  }
}

// Only a notice about the same pick stands for a new one about a pick; news about that pick (other
// texts) takes its place at the front, keeping its id.
TEST(AddNotice, NoticesAboutPicksStandOnlyForTheirOwnPick) {
  // Already read and 60 s old, so a fold has to show itself by making the notice unread and moving
  // its time to now.
  const auto about = [](std::string pick_id, std::string detail) {
    Notice n = notice(NoticeKind::FailedReceipt, kNow - 60s);
    n.severity = NoticeSeverity::NeedsYou;
    n.link = NoticeLink{std::move(pick_id)};
    n.detail = std::move(detail);
    n.read = true;
    return n;
  };
  // The default title matches the one from notice(), so a draft with the same detail really has
  // the same texts and only the named difference is tested.
  const auto draft_about = [](std::string pick_id, std::string detail, std::string title = "t") {
    return NoticeDraft{.kind = NoticeKind::FailedReceipt,
                       .severity = NoticeSeverity::NeedsYou,
                       .title = std::move(title),
                       .detail = std::move(detail),
                       .link = NoticeLink{std::move(pick_id)}};
  };
  struct Case {
    const char* name;
    NoticeList before;
    NoticeDraft draft;
    bool changed;
    std::size_t size;
  };
  Notice unlinked = notice(NoticeKind::FailedReceipt, kNow - 60s);
  // Size 2 means the draft was added beside the old notice. Size 1 means it was folded in when
  // changed is true, and turned away when it is false.
  const Case cases[] = {
      {"another pick", {about("x", "trying")}, draft_about("y", "parked"), true, 2},
      {"a pick against none", {unlinked}, draft_about("y", "parked"), true, 2},
      {"none against a pick", {about("x", "trying")}, draft(NoticeKind::FailedReceipt), true, 2},
      {"the same pick, the same texts", {about("x", "trying")}, draft_about("x", "trying"), false, 1},
      {"the same pick, another detail", {about("x", "trying")}, draft_about("x", "parked"), true, 1},
      {"the same pick, another title", {about("x", "trying")}, draft_about("x", "trying", "new"), true, 1},
      {"the same pick, 600 s later", {about("x", "trying")}, draft_about("x", "trying"), true, 2},
  };
  for (const auto& c : cases) {
    NoticeList list = c.before;
    // The notice was created at kNow - 60s, so kNow + 540s makes it exactly 600 s old, past
    // folding and blocking. The time is chosen by the end of the case's name, so renaming that
    // case would move it back to kNow.
    const auto now = std::string_view(c.name).ends_with("600 s later") ? kNow + 540s : kNow;
    EXPECT_EQ(insert_notice(list, c.draft, now), c.changed) << c.name;
    ASSERT_EQ(list.size(), c.size) << c.name;
    if (!c.changed) {
      // Comparing whole lists also shows that a repeat with the same texts neither refreshes the
      // time nor marks the notice unread again.
      EXPECT_EQ(list, c.before) << c.name;
      continue;
    }
    EXPECT_EQ(list.front().link, c.draft.link) << c.name;
    EXPECT_EQ(list.front().title, c.draft.title) << c.name;
    EXPECT_EQ(list.front().detail, c.draft.detail) << c.name;
    EXPECT_EQ(list.front().created_at, now) << c.name;
    EXPECT_FALSE(list.front().read) << c.name;
    if (c.size == 1) {
      EXPECT_EQ(list.front().id, c.before.front().id) << c.name;
    }
  }

  // A fold leaves the notices behind it in their order.
  NoticeList list{about("x", "trying"), about("y", "trying"), about("z", "trying")};
  // The ages become 10 s, 60 s and 120 s, newest first. The draft about y must pass over x, which
  // is newer but about another pick, and then move y from the middle to the front.
  list[0].created_at = kNow - 10s;
  list[2].created_at = kNow - 120s;
  ASSERT_TRUE(insert_notice(list, draft_about("y", "parked"), kNow));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].link, NoticeLink{"y"});
  EXPECT_EQ(list[1].link, NoticeLink{"x"});
  EXPECT_EQ(list[2].link, NoticeLink{"z"});
}

TEST(PersistNotices, PrunesDismissedOldAndOverflowingNotices) {
  NoticeList list;
  list.push_back(notice(NoticeKind::Offline, kNow - 30 * 86'400s));       // exactly 30 days: stays
  list.push_back(notice(NoticeKind::Offline, kNow - 30 * 86'400s - 1s));  // a second older: goes
  Notice dismissed = notice(NoticeKind::PairingLost, kNow);
  dismissed.dismissed = true;
  // It is dated kNow, so only its dismissal can remove it, whatever its age.
  list.push_front(dismissed);
  prune_notices(list, kNow);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().created_at, kNow - 30 * 86'400s);

  NoticeList many;
  // Ages run from 0 to 200 s, one notice over the limit of 200. The oldest is at the back and is
  // the one dropped, which leaves 199 s as the last.
  for (int i = 0; i < 201; ++i) many.push_back(notice(NoticeKind::Offline, kNow - std::chrono::seconds(i)));
  ScratchDir scratch;
  // Pruning happens in the caller's list before the write, so memory and file end up with the same
  // 200 notices.
  persist_notices(many, scratch.path(), kNow);
  ASSERT_EQ(many.size(), 200u);
  EXPECT_EQ(many.back().created_at, kNow - 199s);
  EXPECT_EQ(parse_notices(read_text(scratch / "notices.json")).value(), many);
}

TEST(PersistNotices, AFailedWriteIsLoggedAndTheListKeptInMemory) {
  ScratchDir scratch;
  NoticeList list{notice(NoticeKind::Offline, kNow)};
  log::ScopedCapture capture;
  // The folder is never created, which makes the write fail. Saving does not create it, and the
  // failure reaches the caller only as a warning in the log.
  persist_notices(list, scratch / "no-such-folder", kNow);
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "ombrel_worker_lib::config");
  EXPECT_TRUE(records[0].message.starts_with("could not persist the notice list: "));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(scratch / "no-such-folder"));
}

TEST(AddNotice, ThroughTheWorkerStateSavesTheList) {
  ScratchDir scratch;
  core::ManualClock clock;
  clock.set_wall(kNow);
  WorkerState state = new_state(config::Config{}, api::ApiClient{}, clock, scratch.path());
  add_notice(
      state,
      {.kind = NoticeKind::PairingLost, .severity = NoticeSeverity::NeedsYou, .title = "Pairing lost"});
  // The clock has not moved, so the first notice is 0 s old and blocks this one.
  add_notice(
      state,
      {.kind = NoticeKind::PairingLost, .severity = NoticeSeverity::NeedsYou, .title = "Pairing lost"});
  ASSERT_EQ(state.notices.size(), 1u);
  // At 600 s the first notice no longer blocks. The next draft also has a link that the first
  // lacks, so it could not be folded into it.
  clock.set_wall(kNow + 600s);
  add_notice(state, {.kind = NoticeKind::PairingLost,
                     .severity = NoticeSeverity::NeedsYou,
                     .title = "Pairing lost again",
                     .detail = "Pair again.",
                     .link = NoticeLink{"p-1"}});
  ASSERT_EQ(state.notices.size(), 2u);
  EXPECT_EQ(state.notices.front().title, "Pairing lost again");
  EXPECT_EQ(load_notices(scratch.path()), state.notices);

  // The back holds the older notice. Setting the flag alone removes nothing; the save that follows
  // prunes it from the state and from the file.
  state.notices.back().dismissed = true;
  persist_notices(state);
  EXPECT_EQ(state.notices.size(), 1u);
  EXPECT_EQ(load_notices(scratch.path()).size(), 1u);
}

}  // namespace
}  // namespace ombrel::worker
