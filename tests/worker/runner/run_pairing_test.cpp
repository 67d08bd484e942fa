// A run belongs to the pairing it began under: unpaired and paired again with another account at any
// step of a fill, nothing of the run reaches the next pairing, and nothing is sent with its token.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "runner_fixture.hpp"
#include "support/wait.hpp"
#include "worker/pairing/unpair.hpp"
#include "worker/runner/fill.hpp"
#include "worker/runner/kept_receipts.hpp"
#include "worker/runner/receipt.hpp"
#include "worker/state/kept_receipts_file.hpp"

namespace ombrel::worker {
namespace {

using testing::kOpenPath;
using testing::kParkPath;
using testing::kReceiptPath;
using testing::kRefillPath;
using testing::kSignedLink;
using testing::kSnapshotUrlPath;
using testing::kStoragePath;
using testing::refusal;

const std::string kNextToken = "dt_next_pairing";

// Where the pairing changes: after the run took its pick and before the fill starts, while the engine
// fills the form, or in the retry wait of the run's first backend call.
enum class Moment { BeforeFill, DuringEngine, DuringCall };

std::string_view moment_name(Moment moment) {
  switch (moment) {
    case Moment::BeforeFill:
      return "before the fill";
    case Moment::DuringEngine:
      return "during the engine run";
    case Moment::DuringCall:
      return "during the first backend call";
  }
  return "";
}

class RunPairingTest : public testing::RunnerFixture {
 protected:
  struct Case {
    std::string name;
    // The engine's answer to "hold".
    nlohmann::json result;
    // The run's first backend call, whose first attempt fails; none: the run makes none.
    std::optional<std::string> call;
    std::function<void(records::PullPick&, std::optional<RefillEntry>&)> adjust = {};
    // The answer to the call's second attempt; none: it is taken.
    std::optional<fakes::FakeReply> then = std::nullopt;
  };

  static nlohmann::json ended(std::string word) {
    return {{"engine", {{"outcome", std::move(word)}}}, {"resume", nlohmann::json::object()}};
  }

  // The person unpairs this computer, and another account pairs it at once.
  void unpair_and_pair_again() {
    UnpairEnding ending = [&] {
      auto s = state();
      return unpair(*s, true);
    }();
    std::move(ending).finish({*state_});
    auto s = state();
    begin_pairing(*s, kNextToken);
    s->run.stage = WorkStage::Idle;
    // What the first account was told before the unpair is not this test's concern.
    s->notices.clear();
  }

  void reset() {
    for (std::size_t slot = 0; slot < 2; ++slot) {
      (void)engines_.pool()->lock().kill_slot(slot);
      std::filesystem::remove(engines_.profile(slot) / "started");
      std::filesystem::remove(engines_.profile(slot) / "go");
    }
    backend_.clear_log();
    capture_.sink().clear();
    auto s = state();
    begin_pairing(*s, testing::kToken);
    s->run.stage = WorkStage::Idle;
    s->jobs.queue.clear();
    s->jobs.refills.clear();
    s->jobs.held.clear();
    s->handoff.entries.clear();
    s->notices.clear();
    s->rows.today.clear();
  }

  void script_backend(const Case& c, Moment moment) {
    const std::map<std::string, fakes::FakeReply> taken = {
        {kReceiptPath, {.body = R"({"receipt_id":"rc1","ok":true})"}},
        {kParkPath, {.status = 200}},
        {kOpenPath,
         {.body = R"({"hold_id":"h1","expires_at":"2025-01-01T00:20:00Z",)"
                  R"("server_now":"2025-01-01T00:00:00Z","upload_url":")" +
                  kSignedLink + R"("})"}},
        {kRefillPath,
         {.body = R"({"hold_id":"h2","expires_at":"2025-01-01T00:20:00Z",)"
                  R"("server_now":"2025-01-01T00:00:00Z","refill_count":1})"}},
        {kSnapshotUrlPath, {.body = R"({"upload_url":")" + kSignedLink + R"("})"}},
        {kStoragePath, {.status = 200}}};
    for (const auto& [path, reply] : taken) backend_.reply(path, reply);
    if (moment != Moment::DuringCall) return;
    // The first attempt fails; the next one is answered as the case says, or taken.
    backend_.script(*c.call,
                    {{.status = 503, .body = refusal("E_DOWN")}, c.then.value_or(taken.at(*c.call))});
    during_next_wait([&] { unpair_and_pair_again(); });
  }

  void run(const Case& c, Moment moment) {
    SCOPED_TRACE(c.name + ", " + std::string(moment_name(moment)));
    reset();
    auto steps = fakes::Steps();
    if (moment == Moment::DuringEngine) steps.touch("started").wait_for_file("go");
    const auto scenario = fakes::EngineScenario()
                              .on("hold", steps.result(c.result))
                              .on("submit", fakes::Steps().result(ended("submitted_confirmed")))
                              .on("abandon", fakes::Steps().result(fakes::minimal_outcome()))
                              .on("heartbeat", fakes::Steps().result(nlohmann::json::object()));
    engines_.script(0, scenario);
    engines_.script(1, scenario);
    script_backend(c, moment);

    // The engines' request logs outlive their processes: what this case sends comes after these.
    const auto sent_before = [&](std::string_view cmd) {
      return engine_requests(0, cmd).size() + engine_requests(1, cmd).size();
    };
    const std::size_t holds_before = sent_before("hold");
    const std::size_t submits_before = sent_before("submit");
    auto filled = pick("p1");
    give_resume(filled);
    std::optional<RefillEntry> refill;
    if (c.adjust) c.adjust(filled, refill);
    std::optional<RunnerEnv> run;
    {
      auto s = state();
      s->jobs.queue.push_back({filled, clock_.now(), true});
      if (refill) s->jobs.refills.push_back(*refill);
      // The run takes its pick.
      run.emplace(env_.for_run(*s));
    }
    if (moment == Moment::BeforeFill) unpair_and_pair_again();
    auto report = std::async(std::launch::async, [&] { return fill_and_report(*run, filled, refill); });
    if (moment == Moment::DuringEngine) {
      const bool started = ombrel::testing::eventually([&] {
        return std::filesystem::exists(engines_.profile(0) / "started") ||
               std::filesystem::exists(engines_.profile(1) / "started");
      });
      EXPECT_TRUE(started);
      if (started) unpair_and_pair_again();
      ombrel::testing::write_text(engines_.profile(0) / "go", "");
      ombrel::testing::write_text(engines_.profile(1) / "go", "");
    }
    EXPECT_EQ(report.get().end, FillEnd::Ended);
    clock_.advance(kKeptReceiptLongestWait);
    EXPECT_FALSE(retry_kept_receipt(env_));

    EXPECT_TRUE(logged_containing(log::Level::Info, "went with the pairing that ended"));
    for (const auto& request : backend_.requests()) {
      EXPECT_NE(request.header("X-Ombrel-Device-Token"), kNextToken) << request.path;
    }
    if (moment != Moment::DuringCall) {
      for (const auto& path : {kReceiptPath, kParkPath, kOpenPath, kRefillPath})
        EXPECT_EQ(backend_.count(path), 0u) << path;
    } else {
      // Its retries ended with its pairing: only the attempt made before the unpair went out.
      EXPECT_EQ(backend_.count(*c.call), 1u) << *c.call;
    }
    if (moment == Moment::BeforeFill) {
      EXPECT_EQ(sent_before("hold"), holds_before);
    }
    EXPECT_EQ(sent_before("submit"), submits_before);
    EXPECT_TRUE(load_kept_receipts(data_dir()).empty());
    auto s = state();
    EXPECT_TRUE(s->jobs.kept_receipts.empty());
    EXPECT_TRUE(s->jobs.receipt_refusals.empty());
    EXPECT_TRUE(s->jobs.held.empty());
    EXPECT_TRUE(s->jobs.queue.empty());
    EXPECT_TRUE(s->jobs.refills.empty());
    EXPECT_TRUE(s->notices.empty());
    EXPECT_TRUE(s->rows.today.empty());
    EXPECT_EQ(s->jobs.resume_breaker, 0u);
  }
};

TEST_F(RunPairingTest, NothingOfARunReachesTheNextPairing) {
  auto held = ended("held");
  held["hold_id"] = "eh1";
  auto parked = ended("held");
  parked["park"] = {{"park_reason", "needs_answer"}, {"question_text", "Salary?"}};
  auto closed = ended("held");
  closed["park"] = {{"park_reason", "window_closed"}};
  const auto as_handoff = [](records::PullPick& p, std::optional<RefillEntry>&) { p.mode = "handoff"; };
  const auto as_auto = [](records::PullPick& p, std::optional<RefillEntry>&) { p.auto_mode = true; };
  const auto as_refill = [](records::PullPick& p, std::optional<RefillEntry>& refill) {
    refill = RefillEntry{p, "h0", 0, false, true};
  };
  const auto without_resume = [](records::PullPick& p, std::optional<RefillEntry>&) {
    p.resume_renditions.clear();
  };
  // The next account never heard of the pick.
  const fakes::FakeReply unknown{.status = 404, .body = refusal("E_NOT_FOUND")};
  const std::vector<Case> cases = {
      {"receipt", ended("submitted_confirmed"), kReceiptPath, {}, unknown},
      {"engine error", ended("engine_error"), kReceiptPath},
      {"hand-off receipt", ended("handed_off"), kReceiptPath, as_handoff, unknown},
      {"park", parked, kParkPath},
      {"hold", held, kOpenPath},
      {"refill", held, kRefillPath, as_refill},
      {"window closed", closed, std::nullopt},
      {"auto-mode submit", held, std::nullopt, as_auto},
  };
  for (const auto& c : cases) {
    for (const auto moment : {Moment::BeforeFill, Moment::DuringEngine, Moment::DuringCall}) {
      if (moment == Moment::DuringCall && !c.call) continue;
      run(c, moment);
    }
  }
  // No résumé: the run would park the pick at once, and count it towards the breaker.
  run({"no resume", ended("held"), kParkPath, without_resume}, Moment::BeforeFill);
}

// The hand-off's first filing fails after every attempt, the unpair falling in its retry wait: nothing is
// kept for the next pairing, which is told nothing, and no later pass files it with its token.
TEST_F(RunPairingTest, AHandOffReceiptThatFailsAcrossTheUnpairIsNotKept) {
  auto handed = pick("p1");
  handed.mode = "handoff";
  give_resume(handed);
  engines_.script(0, fakes::EngineScenario().on("hold", fakes::Steps().result(ended("handed_off"))));
  engines_.script(1, fakes::EngineScenario().on("hold", fakes::Steps().result(ended("handed_off"))));
  backend_.reply(kReceiptPath, {.status = 503, .body = refusal("E_DOWN")});
  during_next_wait([&] { unpair_and_pair_again(); });

  ASSERT_TRUE(fill_pick(env_, handed, std::nullopt).has_value());
  EXPECT_TRUE(logged_containing(log::Level::Info, "the receipt for Acme went with the pairing"));
  {
    auto s = state();
    EXPECT_TRUE(s->jobs.kept_receipts.empty());
    EXPECT_TRUE(s->notices.empty());
    // The browser stays open for the person, and is watched until it closes.
    EXPECT_EQ(s->handoff.entries.size(), 1u);
  }
  backend_.reply(kReceiptPath, {.status = 404, .body = refusal("E_NOT_FOUND")});
  for (int pass = 0; pass < 3; ++pass) {
    clock_.advance(kKeptReceiptLongestWait);
    EXPECT_FALSE(retry_kept_receipt(env_));
  }
  for (const auto& request : backend_.requests_to(kReceiptPath))
    EXPECT_EQ(request.header("X-Ombrel-Device-Token"), std::string(testing::kToken));
}

}  // namespace
}  // namespace ombrel::worker
