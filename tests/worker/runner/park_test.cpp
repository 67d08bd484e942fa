/*
 * Checks what a park sends to the backend and what it leaves behind on this computer. The plain
 * tests compare whole request bodies as text, so a change in key order or in the handling of
 * absent, null and empty values shows up, and they map park reasons to today rows. The fixture
 * tests run park_pick against a fake backend. A taken park removes the pick from the queue,
 * refills, held picks and hold cache, adds a row and moves its snapshots to the last-parked
 * folder. A refused one leaves the pick's local state as it was.
 */
#include "worker/runner/park.hpp"

#include <gtest/gtest.h>

#include "api/hold_park.hpp"
#include "config/map_file.hpp"
#include "core/json/json.hpp"
#include "hold_cache/hold_cache.hpp"
#include "runner_fixture.hpp"

namespace ombrel::worker {
namespace {

using testing::kParkPath;
using testing::refusal;

// Sets the reason and nothing else, so the optional park fields stay absent and a test adds just
// the ones it is about.
ParkRequest request_for(const records::PullPick& pick, std::string reason) {
  ParkRequest request;
  request.pick = pick;
  request.park.park_reason = std::move(reason);
  return request;
}

// The body the park call sends for what a caller handed to the park.
std::string park_body(const ParkRequest& request, std::string idempotency_key,
                      std::optional<std::string> portal_host) {
  return api::park_body(
      {request.pick.pick_id, std::move(idempotency_key), request.park, std::move(portal_host)});
}

TEST(ParkBody, LeavesOutWhatIsAbsentAndKeepsItsOrder) {
  const auto pick = testing::sample_pick("p1");
  EXPECT_EQ(park_body(request_for(pick, "engine_error"), "k1", std::nullopt),
            R"({"pick_id":"p1","idempotency_key":"k1","park_reason":"engine_error"})");

  // Sets the optional fields one by one to fix their place in the body. false values are sent like
  // others: options_truncated and essay appear although they are false.
  auto full = request_for(pick, "needs_answer");
  full.park.blocked_reason = "why";
  full.park.question.question_text = "Sponsorship?";
  full.park.question.question_key = "visa";
  full.park.question.field_label = "Visa";
  full.park.question.kind = "select";
  full.park.question.options = std::vector<records::ParkOption>{{"y", "Yes"}};
  full.park.question.options_truncated = false;
  full.park.question.required = true;
  full.park.question.essay = false;
  full.park.question.max_length = 80;
  full.park.tier = 255;
  // The draft goes in as b, a and comes out as a, b, because nlohmann::json keeps object keys
  // sorted. A null inside the draft is content and stays, whereas an absent field loses its key.
  full.park.draft = nlohmann::json{{"b", 1}, {"a", nullptr}};
  full.park.extra_questions = {testing::question("Start date?", "date")};
  EXPECT_EQ(
      park_body(full, "k2", "acme.wd1.myworkdayjobs.com"),
      R"({"pick_id":"p1","idempotency_key":"k2","park_reason":"needs_answer","question_text":"Sponsorship?",)"
      R"("question_key":"visa","field_label":"Visa","blocked_reason":"why","kind":"select",)"
      R"("options":[{"value":"y","label":"Yes"}],"options_truncated":false,"required":true,"essay":false,)"
      R"("max_length":80,"tier":255,"draft":{"a":null,"b":1},)"
      R"("extra_questions":[{"question_text":"Start date?","kind":"date"}],)"
      R"("portal_host":"acme.wd1.myworkdayjobs.com"})");

  // A list that is present but empty is sent as [], which the body keeps apart from no list at
  // all.
  auto empty_options = request_for(pick, "needs_answer");
  empty_options.park.question.options = std::vector<records::ParkOption>{};
  EXPECT_EQ(park_body(empty_options, "k", std::nullopt),
            R"({"pick_id":"p1","idempotency_key":"k","park_reason":"needs_answer","options":[]})");
}

// The park as the engine reported it, read as the outcome reader reads it.
records::ParkInfo engine_park(std::string_view text) {
  // Streaming error() is fine here because gtest evaluates the message only when the check fails;
  // calling it on a successful result would be undefined behaviour. On failure the default
  // ParkInfo lets the test go on to its comparisons.
  auto park = json::read<records::ParkInfo>(text);
  EXPECT_TRUE(park) << park.error().text();
  return park.value_or(records::ParkInfo{});
}

// Whole bodies, byte for byte: which keys go out, in which order, and absent, null and [] kept apart.
TEST(ParkBody, GoesOutByteForByte) {
  const auto pick = testing::sample_pick("p1", "Acme", "workday");
  struct Case {
    std::string name;
    ParkRequest request;
    std::optional<std::string> host;
    std::string body;
  };
  // Empty is not treated alike everywhere. own_park sends options as [], and so does an extra
  // question whose options are [], but an empty extra_questions list is left out, as are nulls
  // from the engine. An empty question_text is sent. In the full case the engine's reversed key
  // order has no influence, the unknown key is dropped, tier 0 is kept, and 4294967295, the
  // largest unsigned 32-bit value, passes unchanged.
  const Case cases[] = {
      {"a park of our own sends an empty list of choices",
       own_park(pick, park_reason::kEngineError, "the engine \"stopped\"\n"), std::nullopt,
       R"({"pick_id":"p1","idempotency_key":"k","park_reason":"engine_error",)"
       R"("blocked_reason":"the engine \"stopped\"\n","options":[]})"},
      {"a bare engine park", ParkRequest{pick, engine_park(R"({"park_reason":"needs_answer"})")},
       std::nullopt, R"({"pick_id":"p1","idempotency_key":"k","park_reason":"needs_answer"})"},
      {"null and empty values the engine gave are left out",
       ParkRequest{pick, engine_park(R"({"park_reason":"needs_answer","options":null,"draft":null,)"
                                     R"("max_length":null,"tier":null,"extra_questions":[]})")},
       std::nullopt, R"({"pick_id":"p1","idempotency_key":"k","park_reason":"needs_answer"})"},
      {"an empty question text is still a text",
       ParkRequest{pick, engine_park(R"({"park_reason":"needs_answer","question_text":"","kind":"text"})")},
       std::nullopt,
       R"({"pick_id":"p1","idempotency_key":"k","park_reason":"needs_answer","question_text":"",)"
       R"("kind":"text"})"},
      {"every key, whatever order the engine wrote them in",
       ParkRequest{
           pick,
           engine_park(
               R"({"extra_questions":[{"max_length":5,"essay":true,"required":false,"options_truncated":true,)"
               R"("options":[],"kind":"radio","field_label":"Start","question_key":"start",)"
               R"("question_text":"Start?"},{"question_text":"And?","options":null}],)"
               R"("draft":{"z":[1,"two"],"a":{"y":null,"b":false}},"tier":0,"max_length":4294967295,)"
               R"("essay":false,"required":true,"options_truncated":false,)"
               R"("options":[{"value":"y","label":"Yes"},{"value":"n","label":"No"}],"kind":"select",)"
               R"("unknown":{"skipped":[1]},"field_label":"Visa","question_key":"visa",)"
               R"("question_text":"Sponsorship?","blocked_reason":"why","park_reason":"needs_answer"})")},
       "acme.wd1.myworkdayjobs.com",
       R"({"pick_id":"p1","idempotency_key":"k","park_reason":"needs_answer","question_text":"Sponsorship?",)"
       R"("question_key":"visa","field_label":"Visa","blocked_reason":"why","kind":"select",)"
       R"("options":[{"value":"y","label":"Yes"},{"value":"n","label":"No"}],"options_truncated":false,)"
       R"("required":true,"essay":false,"max_length":4294967295,"tier":0,)"
       R"("draft":{"a":{"b":false,"y":null},"z":[1,"two"]},)"
       R"("extra_questions":[{"question_text":"Start?","question_key":"start","field_label":"Start",)"
       R"("kind":"radio","options":[],"options_truncated":true,"required":false,"essay":true,"max_length":5},)"
       R"({"question_text":"And?"}],"portal_host":"acme.wd1.myworkdayjobs.com"})"},
      {"a draft that is a plain value",
       ParkRequest{pick, engine_park(R"({"park_reason":"needs_answer","draft":"Dear team","tier":2})")},
       std::nullopt,
       R"({"pick_id":"p1","idempotency_key":"k","park_reason":"needs_answer","tier":2,"draft":"Dear team"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(park_body(c.request, "k", c.host), c.body) << c.name;
}

TEST(ParkBody, TodayRowByReason) {
  const auto pick = testing::sample_pick("p1", "Acme");
  auto asked = request_for(pick, "needs_answer");
  struct Case {
    ParkRequest request;
    std::string text;
    LogMark mark;
  };
  // The count in the row includes the main question: 1 + 2 extra ones gives "Asked you 3
  // questions". With no extras the number is left out of the text.
  auto two_more = asked;
  two_more.park.extra_questions = {testing::question("a"), testing::question("b")};
  // A reason the code does not know, such as something_new, gets the same row as engine_error, so
  // new reasons need no row of their own to be shown.
  for (const auto& c : std::vector<Case>{
           {request_for(pick, "email_code_wall"), "Paused for code · Acme", LogMark::Code},
           {request_for(pick, "resume_missing"),
            "No resume on this computer yet. Add one in the Ombrel app. · Acme", LogMark::Skipped},
           {asked, "Asked you · Acme", LogMark::Asked},
           {two_more, "Asked you 3 questions · Acme", LogMark::Asked},
           {request_for(pick, "engine_error"), "Skipped, not guessed · Acme", LogMark::Skipped},
           {request_for(pick, "something_new"), "Skipped, not guessed · Acme", LogMark::Skipped}}) {
    EXPECT_EQ(park_row(c.request), std::make_pair(c.text, c.mark)) << c.request.park.park_reason;
  }
}

class ParkTest : public testing::RunnerFixture {};

TEST_F(ParkTest, ATakenParkDropsEveryLocalTraceOfThePick) {
  auto parked = pick("p1");
  auto other = pick("p2", "Globex");
  {
    // The parked pick is placed everywhere a pick can linger, next to a second pick that must
    // survive the cleanup.
    auto s = state();
    s->jobs.queue.push_back({parked, clock_.now(), true});
    s->jobs.queue.push_back({other, clock_.now(), true});
    s->jobs.refills.push_back({parked, "h1", 1, true, false});
    HeldPick held;
    held.pick = parked;
    held.hold_id = "h1";
    // No engine is started in this test, so the held pick is marked as having its browser closed
    // already.
    held.engine_closed = true;
    s->jobs.held.emplace("p1", held);
  }
  // Cache entries go by hold id, so the park has to find h1 through the pick it belongs to and
  // leave h2 alone.
  hold_cache::put(data_dir(), "h1", parked);
  hold_cache::put(data_dir(), "h2", other);
  // The status alone decides that the park was taken; a body that cannot be parsed does not turn
  // it into a failure.
  backend_.reply(kParkPath, {.status = 200, .body = "not json at all"});

  auto request = request_for(parked, "engine_error");
  request.park.blocked_reason = "it broke";
  ASSERT_TRUE(park_pick(env_, request).has_value());

  auto s = state();
  ASSERT_EQ(s->jobs.queue.size(), 1u);
  EXPECT_EQ(s->jobs.queue.front().pick.pick_id, "p2");
  EXPECT_TRUE(s->jobs.refills.empty());
  EXPECT_TRUE(s->jobs.held.empty());
  const auto cache = hold_cache::load(data_dir() / hold_cache::kCacheFile);
  EXPECT_FALSE(cache.contains("h1"));
  EXPECT_TRUE(cache.contains("h2"));
  ASSERT_EQ(s->rows.today.size(), 1u);
  EXPECT_EQ(s->rows.today.front().text, "Skipped, not guessed · Acme");
  EXPECT_TRUE(logged_containing(log::Level::Warn, "parked Acme as engine_error: it broke"));
  const auto sent = bodies(kParkPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["blocked_reason"], "it broke");
}

TEST_F(ParkTest, ARefusedParkChangesNothingAfterItsAttempts) {
  auto parked = pick("p1");
  state()->jobs.queue.push_back({parked, clock_.now(), true});
  put_snapshot("p1");
  // A 503 is worth retrying, so the park is sent six times before the error comes back.
  backend_.reply(kParkPath, {.status = 503, .body = refusal("E_BUSY")});

  const auto result = park_pick(env_, request_for(parked, "engine_error"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "park refused: E_BUSY");
  EXPECT_EQ(backend_.count(kParkPath), 6u);
  const auto keys = bodies(kParkPath);
  // The six attempts share one idempotency key, which lets the backend recognise them as the same
  // park. A new key per attempt would make each look like a separate request.
  EXPECT_EQ(backend_.attempts_for_key(keys.front()["idempotency_key"].get<std::string>()), 6u);
  EXPECT_EQ(state()->jobs.queue.size(), 1u);
  EXPECT_TRUE(state()->rows.today.empty());
  // The snapshot is moved only after the backend has taken the park, so it is still in its old
  // place here.
  EXPECT_TRUE(std::filesystem::exists(shots("p1") / "page.jpg"));

  // A 400 is final. The log was not cleared, so the count rises from 6 to 7, a single attempt.
  backend_.reply(kParkPath, {.status = 400, .body = refusal("E_BAD")});
  EXPECT_EQ(park_pick(env_, request_for(parked, "engine_error")).error(), "park refused: E_BAD");
  EXPECT_EQ(backend_.count(kParkPath), 7u);
}

TEST_F(ParkTest, AWorkdayAccountWallIsRemembered) {
  backend_.reply(kParkPath, {.status = 200});
  struct Case {
    std::string ats;
    std::string url;
    std::optional<std::string> host;
  };
  // Both conditions must hold for a host to be sent: the ats is workday, in whatever letter case,
  // and the url yields a host. The second case has the right url but another ats, the third the
  // right ats but no usable url.
  for (const auto& c : std::vector<Case>{
           {"WorkDay", "https://acme.wd1.myworkdayjobs.com/en-US/jobs/1", "acme.wd1.myworkdayjobs.com"},
           {"greenhouse", "https://acme.wd1.myworkdayjobs.com/en-US/jobs/1", std::nullopt},
           {"workday", "not a link", std::nullopt}}) {
    // Keeps bodies() down to the one park of this case.
    backend_.clear_log();
    auto walled = pick("p-" + c.ats, "Acme", c.ats);
    walled.job.url = c.url;
    ASSERT_TRUE(park_pick(env_, request_for(walled, "account_wall")).has_value());
    const auto sent = bodies(kParkPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].contains("portal_host"), c.host.has_value()) << c.ats;
    if (c.host) {
      EXPECT_EQ(sent[0]["portal_host"], *c.host);
    }
  }
  // Three walls were parked but one host is stored, since a park without a portal host leaves no
  // entry. The value is the time of the wall in whole seconds since the epoch, by the fixture
  // clock.
  const auto walls = config::read_number_map(data_dir(), config::kLockboxWallsFile);
  ASSERT_EQ(walls.size(), 1u);
  EXPECT_EQ(walls.at("acme.wd1.myworkdayjobs.com"),
            std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count());
}

TEST_F(ParkTest, ParkedSnapshotsKeepTheTwoNewestWithinTenMebibytes) {
  backend_.reply(kParkPath, {.status = 200});
  // Parks a pick whose snapshot has a chosen size and age. The folder's time is set after the file
  // is written, because creating a file in a folder updates the folder's own time. ASSERT_TRUE
  // leaves just this lambda on failure, not the test around it.
  const auto park_with_shots = [&](const std::string& id, std::size_t bytes, int age_minutes) {
    const auto file = put_snapshot(id, std::string(bytes, 'x'));
    const auto when = std::chrono::system_clock::now() - std::chrono::minutes(age_minutes);
    ombrel::testing::set_mtime(file, when);
    ombrel::testing::set_mtime(shots(id), when);
    ASSERT_TRUE(park_pick(env_, request_for(pick(id), "engine_error")).has_value());
    EXPECT_FALSE(std::filesystem::exists(shots(id)));
  };
  // Names are sorted because directory_iterator gives no order. This form of it throws if the
  // folder is missing, so last-parked must exist even when nothing is kept.
  const auto kept = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(last_parked_dir(data_dir()))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };

  // With ages of 30, 20 and 10 minutes, a is the oldest of three and drops out. Size plays no part
  // yet at 10 bytes each.
  park_with_shots("a", 10, 30);
  park_with_shots("b", 10, 20);
  park_with_shots("c", 10, 10);
  EXPECT_EQ(kept(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(ombrel::testing::read_text(last_parked_dir(data_dir()) / "c" / "page.jpg"), std::string(10, 'x'));

  // d and e are the two newest but come to 12 MiB together, over the limit of 10, so the older d
  // goes and e stays with 6 MiB.
  park_with_shots("d", 6 * 1024 * 1024, 5);
  park_with_shots("e", 6 * 1024 * 1024, 1);
  EXPECT_EQ(kept(), (std::vector<std::string>{"e"}));

  // Together e and f take 17 MiB, and f alone is still over the limit with 11, so neither is kept,
  // not even the newest.
  park_with_shots("f", 11 * 1024 * 1024, 0);
  EXPECT_TRUE(kept().empty());
}

TEST_F(ParkTest, APickIdThatWouldLeaveTheShotsFolderTouchesNothingOutside) {
  backend_.reply(kParkPath, {.status = 200});
  // A folder beside "shots" that a crafted id could name.
  const auto outside = data_dir() / "resumes";
  ombrel::testing::write_text(outside / "keep.txt", "mine");
  // Sits inside the shots folder itself, so the test would also notice if "." or an empty id made
  // the cleanup take that whole folder for the pick's own.
  ombrel::testing::write_text(data_dir() / "shots" / "last-parked" / "keep" / "x", "kept");
  // Joined to the shots folder, ".." names the data folder and "../resumes" the one beside it;
  // "a/../../resumes" ends up there too, after stepping into a and out twice. The park still
  // succeeds for these ids; it is the handling of files that must leave such paths alone.
  for (const std::string id : {"..", ".", "../resumes", "a/../../resumes", ""}) {
    EXPECT_TRUE(park_pick(env_, request_for(pick(id), "engine_error")).has_value()) << id;
  }
  EXPECT_EQ(ombrel::testing::read_text(outside / "keep.txt"), "mine");
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "shots" / "last-parked" / "keep" / "x"));
}

}  // namespace
}  // namespace ombrel::worker
