// The soak of the job runner: many picks pulled from the fake backend and run by the real hold runner on
// real fake-engine processes, with backend and engine faults injected at random. Not part of the default
// suite: scripts/soak.sh builds and runs it.
//
// Settings (environment): OMBREL_SOAK_PICKS (default 500), OMBREL_SOAK_SEED (default: random, always
// printed, so a failing run can be replayed), OMBREL_SOAK_DEADLINE_S (real seconds for the whole run,
// default 1500).
//
// Every wait of the runner is on the manual clock, which the driver moves between passes; an engine that
// never answers is timed out by moving the clock past the command's budget once the call is seen waiting.
// At the end, with the faults off and every pick settled: no slot is held, every submit has its receipt
// on the backend and none is still kept, no hold was submitted twice, and no child process is left.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "api/hold_decisions.hpp"
#include "api/queue.hpp"
#include "core/time/rfc3339.hpp"
#include "records/pick_json.hpp"
#include "sidecar/commands.hpp"
#include "startup/runner_tasks.hpp"
#include "support/processes.hpp"
#include "worker/intake/puller.hpp"
#include "worker/runner/hold_runner.hpp"
#include "worker/runner/runner_fixture.hpp"

namespace ombrel::worker {
namespace {

using testing::kDecisionPath;
using testing::kOpenPath;
using testing::kParkPath;
using testing::kQueuePath;
using testing::kReceiptPath;
using testing::kRefillPath;
using testing::kSignedLink;
using testing::kStoragePath;

constexpr std::string_view kHungMarker = "soak-hung";

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// What went wrong on purpose, by kind, and what the backend took.
struct Figures {
  std::map<std::string, std::uint64_t> faults;
  std::map<std::string, std::uint64_t> receipts_ok;  // by pick id
  std::uint64_t receipt_failures = 0;
  std::size_t most_kept = 0;
};

class RunnerSoak : public testing::RunnerFixture {
 protected:
  RunnerSoak()
      : picks_(env_number("OMBREL_SOAK_PICKS", 500)),
        seed_(env_number("OMBREL_SOAK_SEED", std::random_device{}())),
        deadline_(std::chrono::steady_clock::now() +
                  std::chrono::seconds(env_number("OMBREL_SOAK_DEADLINE_S", 1500))),
        random_(seed_) {
    fmt::print("soak: seed {} (OMBREL_SOAK_SEED={} replays it), {} picks\n", seed_, seed_, picks_);
    std::fflush(stdout);
    auto s = state();
    s->run.stage = WorkStage::Idle;
    s->run.offline = false;
    s->config.pace_per_hour = 3600;
    s->api.session->replace(api::WorkerSession{"at_live", "rt_live", 4'102'444'800});
  }

  bool roll(double chance) {
    std::scoped_lock lock(random_mutex_);
    return std::uniform_real_distribution<double>(0, 1)(random_) < chance;
  }
  std::size_t pick_index(std::size_t n) {
    std::scoped_lock lock(random_mutex_);
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

  void count_fault(const std::string& kind) {
    std::scoped_lock lock(figures_mutex_);
    ++figures_.faults[kind];
  }

  // A backend fault on the route now and then, while faults are on: 503, 429 or a dropped connection.
  std::optional<fakes::FakeReply> backend_fault(const std::string& route) {
    if (!faults_on_ || !roll(0.08)) return std::nullopt;
    static const std::array<std::string, 3> kinds{"503", "429", "drop"};
    const auto& kind = kinds.at(pick_index(kinds.size()));
    count_fault("backend " + kind + " " + route);
    if (kind == "drop") return fakes::FakeReply{.drop = true};
    return fakes::FakeReply{.status = kind == "503" ? 503 : 429,
                            .body = testing::refusal(kind == "503" ? "E_UNAVAILABLE" : "E_RATE_LIMITED")};
  }

  std::string now_text() const {
    return core::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.wall_now()),
                                core::UtcMark::Z, core::Fraction::None);
  }
  std::string in_twenty_minutes() const {
    return core::format_rfc3339(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.wall_now() + std::chrono::minutes(20)),
        core::UtcMark::Z, core::Fraction::None);
  }

  records::PullPick make_pick(std::size_t n) {
    auto p = pick(fmt::format("s{:04}", n), fmt::format("Co{}", n));
    p.auto_mode = roll(0.2);
    give_resume(p);
    return p;
  }

  void script_backend() {
    backend_.handle(kQueuePath, [this](const fakes::FakeRequest&) {
      if (auto fault = backend_fault("pull")) return *fault;
      std::string list;
      {
        std::scoped_lock lock(serve_mutex_);
        for (int i = 0; i < 3 && served_ < picks_; ++i) {
          list += (list.empty() ? "" : ",") + records::write_pull_pick(make_pick(++served_));
        }
      }
      return fakes::FakeReply{.body = R"({"picks":[)" + list + R"(],"server_now":")" + now_text() + R"("})"};
    });
    backend_.handle(kOpenPath, [this](const fakes::FakeRequest& request) {
      if (auto fault = backend_fault("hold-open")) return *fault;
      const auto pick_id = nlohmann::json::parse(request.body).at("pick_id").get<std::string>();
      return fakes::FakeReply{.body = nlohmann::json{{"hold_id", "h-" + pick_id},
                                                     {"expires_at", in_twenty_minutes()},
                                                     {"server_now", now_text()},
                                                     {"upload_url", kSignedLink}}
                                          .dump()};
    });
    backend_.handle(kRefillPath, [this](const fakes::FakeRequest& request) {
      if (auto fault = backend_fault("refill")) return *fault;
      const auto body = nlohmann::json::parse(request.body);
      return fakes::FakeReply{.body = nlohmann::json{{"hold_id", body.value("hold_id", "")},
                                                     {"expires_at", in_twenty_minutes()},
                                                     {"server_now", now_text()},
                                                     {"refill_count", 1},
                                                     {"upload_url", kSignedLink}}
                                          .dump()};
    });
    backend_.handle(kDecisionPath, [this](const fakes::FakeRequest& request) {
      if (auto fault = backend_fault("decisions")) return *fault;
      auto list = nlohmann::json::array();
      const auto body = nlohmann::json::parse(request.body);
      for (const auto& id : body.at("hold_ids")) {
        const auto hold_id = id.get<std::string>();
        std::string status;
        {
          std::scoped_lock lock(serve_mutex_);
          auto [found, fresh] = decided_.try_emplace(hold_id);
          if (fresh) found->second = roll(0.35) ? "" : roll(0.8) ? "approved" : "skipped";
          // An undecided hold is decided on a later look (the person opens the phone later).
          if (found->second.empty() && !fresh) found->second = roll(0.8) ? "approved" : "skipped";
          status = found->second;
        }
        if (status.empty()) continue;
        list.push_back({{"hold_id", hold_id},
                        {"pick_id", hold_id.substr(2)},
                        {"status", status},
                        {"expires_at", in_twenty_minutes()},
                        {"refill_count", 0},
                        {"decided", true}});
      }
      return fakes::FakeReply{
          .body = nlohmann::json{{"server_now", now_text()}, {"decisions", std::move(list)}}.dump()};
    });
    backend_.handle(kReceiptPath, [this](const fakes::FakeRequest& request) {
      // Now and then the receipt route stays down for a while, longer than the client's own retries, so
      // receipts are kept and filed later.
      if (faults_on_ && receipt_outage_ == 0 && roll(0.03)) {
        receipt_outage_ = 8;
        count_fault("backend receipt outage (8 refusals)");
      }
      if (receipt_outage_ > 0) {
        --receipt_outage_;
        std::scoped_lock lock(figures_mutex_);
        ++figures_.receipt_failures;
        return fakes::FakeReply{.status = 503, .body = testing::refusal("E_UNAVAILABLE")};
      }
      if (auto fault = backend_fault("receipt")) {
        std::scoped_lock lock(figures_mutex_);
        ++figures_.receipt_failures;
        return *fault;
      }
      const auto pick_id = nlohmann::json::parse(request.body).at("pick_id").get<std::string>();
      std::scoped_lock lock(figures_mutex_);
      ++figures_.receipts_ok[pick_id];
      return fakes::FakeReply{.body = R"({"receipt_id":"rc-)" + pick_id + R"("})"};
    });
    backend_.handle(kParkPath, [this](const fakes::FakeRequest&) {
      if (auto fault = backend_fault("park")) return *fault;
      return fakes::FakeReply{.body = "{}"};
    });
    backend_.reply(kStoragePath, {.status = 200});
  }

  // A fresh scenario for a slot whose engine is not running: every hold answers at random with a held
  // page, garbage lines first, a crash part-way, or no answer at all.
  void script_engine(std::size_t slot) {
    count_played(slot);
    auto& script = scripts_.at(slot);
    script.kinds.clear();
    script.holds_before = hold_requests(slot);
    fakes::EngineScenario scenario;
    for (int call = 0; call < 40; ++call) {
      auto outcome = fakes::minimal_outcome();
      outcome["hold_id"] = fmt::format("eh{}-{}", slot, call);
      fakes::Steps steps;
      steps.progress(1, 3, "Opening");
      if (roll(0.08)) {
        steps.crash();
        script.kinds.emplace_back("engine crash mid-run");
      } else if (roll(0.04)) {
        steps.touch(std::string(kHungMarker)).hang();
        script.kinds.emplace_back("engine never answers");
      } else {
        if (roll(0.1)) {
          steps.stdout_line("}{ not a line of the protocol \x01").stdout_bytes("\xff\xfe\x80");
          script.kinds.emplace_back("engine garbage lines");
        } else {
          script.kinds.emplace_back();
        }
        steps.result_with_pid(outcome, "hold_id");
      }
      scenario.on("hold", std::move(steps));
    }
    auto submitted = fakes::minimal_outcome();
    submitted["engine"] = {{"outcome", "submitted_confirmed"}};
    scenario.on("submit", fakes::Steps().result(submitted))
        .on("heartbeat", fakes::Steps().result(nlohmann::json::object()))
        .on("abandon", fakes::Steps().result(fakes::minimal_outcome()))
        .on("wall_abandon", fakes::Steps().result(fakes::minimal_outcome()));
    engines_.script(slot, scenario);
  }

  std::size_t hold_requests(std::size_t slot) const {
    std::size_t holds = 0;
    for (const auto& line : fakes::received_requests(engines_.profile(slot)))
      holds += line.value("cmd", "") == "hold";
    return holds;
  }

  // The slot's scripted faults its engine reached (an engine restarted inside a pass replays the same
  // script; its calls are counted against it all the same).
  void count_played(std::size_t slot) {
    auto& script = scripts_.at(slot);
    const auto reached = std::min(hold_requests(slot) - script.holds_before, script.kinds.size());
    for (std::size_t call = 0; call < reached; ++call) {
      if (!script.kinds[call].empty()) count_fault(script.kinds[call]);
    }
    script.kinds.clear();
    script.holds_before = hold_requests(slot);
  }

  void rescript_idle_engines() {
    for (std::size_t slot = 0; slot < 2; ++slot) {
      if (!has_engine(slot)) script_engine(slot);
    }
  }

  // The puller's step: one pull, applied as the puller applies it.
  void pull() {
    (void)pull_and_apply();  // a refused pull is one of the faults
  }

  // One pass of the hold runner. A call to an engine that never answers is timed out by moving the
  // clock past the longest budget once the engine has hung and the call waits on the clock.
  PassResult pass() {
    auto running = std::async(std::launch::async, [this] { return hold_runner_pass(env_, ops_); });
    while (running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() >= deadline_) {
        // A pass that never ends cannot be stopped from here: say so and end the program.
        fmt::print(stderr, "soak: a pass did not end before the deadline; seed {}\n", seed_);
        std::abort();
      }
      for (std::size_t slot = 0; slot < 2; ++slot) {
        const auto marker = engines_.profile(slot) / kHungMarker;
        if (std::filesystem::exists(marker) && clock_.parked() > 0) {
          std::filesystem::remove(marker);
          clock_.advance(sidecar::budget::kHold + std::chrono::seconds(1));
        }
      }
    }
    return running.get();
  }

  bool settled() {
    const auto s = state_->read();
    return served_ >= picks_ && s->jobs.queue.empty() && s->jobs.held.empty() && s->jobs.finishing.empty() &&
           s->jobs.refills.empty() && s->jobs.kept_receipts.empty() && s->jobs.relayed_codes.empty() &&
           s->jobs.relayed_edits.empty() && s->handoff.entries.empty();
  }

  // The engine submits, by engine hold id, across every engine each slot ran.
  std::map<std::string, std::uint64_t> engine_submits() const {
    std::map<std::string, std::uint64_t> submits;
    for (std::size_t slot = 0; slot < 2; ++slot) {
      for (const auto& line : fakes::received_requests(engines_.profile(slot))) {
        if (line.value("cmd", "") == "submit") ++submits[line.value("hold_id", "")];
      }
    }
    return submits;
  }

  const std::uint64_t picks_;
  const std::uint64_t seed_;
  const std::chrono::steady_clock::time_point deadline_;
  HoldRunnerOps ops_ = startup::hold_runner_ops();
  std::mt19937_64 random_;
  std::mutex random_mutex_;
  std::mutex serve_mutex_;
  std::uint64_t served_ = 0;
  std::map<std::string, std::string> decided_;
  std::mutex figures_mutex_;
  Figures figures_;
  std::atomic<bool> faults_on_{true};
  std::atomic<int> receipt_outage_{0};
  std::set<std::string> ever_kept_;
  struct SlotScript {
    std::vector<std::string> kinds;  // by hold call; empty: no fault
    std::size_t holds_before = 0;
  };
  std::array<SlotScript, 2> scripts_;
};

TEST_F(RunnerSoak, PicksRunThroughFaultsWithoutLeaks) {
  const auto started = std::chrono::steady_clock::now();
  script_backend();
  std::uint64_t passes = 0;
  std::uint64_t quiet_passes = 0;
  while (!settled()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline_) << "the soak ran out of time; seed " << seed_;
    if (served_ >= picks_ && faults_on_) {
      faults_on_ = false;
      fmt::print("soak: every pick served after {} passes; faults off\n", passes);
      std::fflush(stdout);
    }
    if (state_->read()->jobs.queue.size() < 2 && served_ < picks_) pull();
    rescript_idle_engines();
    const auto result = pass();
    ++passes;
    {
      const auto s = state_->read();
      figures_.most_kept = std::max(figures_.most_kept, s->jobs.kept_receipts.size());
      for (const auto& kept : s->jobs.kept_receipts) ever_kept_.insert(kept.pick.pick_id);
    }
    // Idle: move on to whatever falls due next (a kept receipt, a refill's pause, the next fill).
    clock_.advance(result == PassResult::Idle ? std::chrono::seconds(30) : kHoldRunnerGap);
    quiet_passes = result == PassResult::Idle ? quiet_passes + 1 : 0;
    ASSERT_LT(quiet_passes, 1000u) << "the runner stopped making progress; seed " << seed_;
  }

  for (std::size_t slot = 0; slot < 2; ++slot) count_played(slot);
  const auto crashes = engines_.crash_markers().size();

  std::vector<std::optional<std::string>> holders;
  for (std::size_t slot = 0; slot < 2; ++slot) {
    EXPECT_EQ(holder(slot), std::nullopt) << "slot " << slot << " leaked; seed " << seed_;
    holders.push_back(holder(slot));
  }
  const auto submits = engine_submits();
  std::uint64_t submit_count = 0;
  for (const auto& [hold_id, times] : submits) {
    EXPECT_EQ(times, 1u) << hold_id << " submitted " << times << " times; seed " << seed_;
    submit_count += times;
  }
  const std::uint64_t receipts = figures_.receipts_ok.size();
  EXPECT_EQ(receipts, submits.size()) << "a submit has no receipt; seed " << seed_;
  EXPECT_TRUE(state_->read()->jobs.kept_receipts.empty());

  // Shutdown as the program does it: the pool closes and every engine is taken out and ended.
  engines_.pool()->close();
  { auto engines = engines_.pool()->lock().take_all(); }
  const bool no_children = ombrel::testing::no_children_left();
  const auto children = ombrel::testing::child_processes().size();
  EXPECT_TRUE(no_children) << children << " child processes left; seed " << seed_;

  const auto seconds =
      std::chrono::duration_cast<std::chrono::duration<double>>(std::chrono::steady_clock::now() - started);
  fmt::print("soak: seed {}\n", seed_);
  fmt::print(
      "soak: picks {} served, {} passes, run time {:.1f} s (clock moved {} s)\n", served_, passes,
      seconds.count(),
      std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - core::ManualClock::kDefaultMonoStart)
          .count());
  for (const auto& [kind, times] : figures_.faults) fmt::print("soak: fault {:<36} {}\n", kind, times);
  fmt::print("soak: engine crash markers {}\n", crashes);
  fmt::print(
      "soak: submits {} (holds), receipts taken {} (picks), receipt posts refused {}, kept {} (most at once "
      "{}), "
      "kept at the end {}\n",
      submit_count, receipts, figures_.receipt_failures, ever_kept_.size(), figures_.most_kept,
      state_->read()->jobs.kept_receipts.size());
  std::map<std::string, std::uint64_t> routes;
  for (const auto& request : backend_.requests()) ++routes[request.path];
  for (const auto& [path, times] : routes) fmt::print("soak: backend {:<44} {}\n", path, times);
  fmt::print("soak: slots held at the end {}, children left {}\n",
             std::count_if(holders.begin(), holders.end(), [](const auto& h) { return h.has_value(); }),
             children);
}

}  // namespace
}  // namespace ombrel::worker
