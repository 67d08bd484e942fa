// Building the panel view of a full worker state and writing its JSON, as get_state and every state push
// do: 200 today rows, 100 skipped, 100 notices, 20 holds, 50 queued picks and a full résumé kit. The
// builder runs under the worker-state lock, so this is the time the lock is held. Goal: under 1 ms. And the
// view of a needs-you list and a queue of 10 to 10,000 rows each: its cost grows with the rows, no faster.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "core/runtime/manual_clock.hpp"
#include "panel/view.hpp"
#include "panel/view_builder.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::panel {
namespace {

using namespace std::chrono_literals;

constexpr int kToday = 200;
constexpr int kSkipped = 100;
constexpr int kNotices = 100;
constexpr int kHolds = 20;
constexpr int kQueued = 50;
constexpr int kKit = 10;

records::PullPick sample_pick(int n, const char* mode = "fill") {
  records::PullPick pick;
  pick.pick_id = fmt::format("00000000-0000-4000-8000-{:012}", n);
  pick.job = {fmt::format("Company {}", n), "Senior Platform Engineer",
              fmt::format("https://jobs.example/{}", n), n % 2 ? "greenhouse" : "workday"};
  pick.mode = mode;
  return pick;
}

// A paired worker state whose files live in a private folder that goes with it.
class BenchState {
 public:
  explicit BenchState(std::string_view name)
      : folder_(std::filesystem::temp_directory_path() / fmt::format("ombrel-{}-bench-{}", name, ::getpid())),
        state_(worker::new_state(config::Config{}, paired_client(), clock_, folder_)) {
    state_.run.offline = false;
    state_.intake.first_pull_done = true;
    state_.config.onboarding_seen = true;
  }
  ~BenchState() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  BenchState(const BenchState&) = delete;
  BenchState& operator=(const BenchState&) = delete;

  const worker::WorkerState& state() const { return state_; }
  ViewInputs inputs() const { return {.local_now = clock_.wall_now(), .chrome_installed = true}; }

 protected:
  static api::ApiClient paired_client() {
    return api::make_api_client("", "device-token", std::nullopt, nullptr,
                                std::make_shared<api::ApiServices>());
  }

  core::ManualClock clock_;
  std::filesystem::path folder_;
  worker::WorkerState state_;
};

class FullState : public BenchState {
 public:
  FullState() : BenchState("panel") {
    auto& s = state_;
    s.run.stage = worker::WorkStage::Filling;
    s.card.pick_id = "current";
    s.card.heading = "Acme";
    s.card.line = "typing your answers";
    s.card.progress = 0.5F;
    const auto now = clock_.wall_now();
    for (int i = 0; i < kToday; ++i) {
      s.rows.today.push_back({fmt::format("t-{}", i), "9:05a", fmt::format("Sent · Company {}", i),
                              i % 7 ? worker::LogMark::Receipt : worker::LogMark::Asked,
                              fmt::format("Company {}", i)});
    }
    for (int i = 0; i < kSkipped; ++i) {
      s.rows.skipped.push_back({fmt::format("s-{}", i), "10:41a",
                                fmt::format("Skipped, not guessed · Company {}", i), worker::LogMark::Skipped,
                                fmt::format("Company {}", i)});
    }
    for (int i = 0; i < kNotices; ++i) {
      worker::Notice notice;
      notice.id = fmt::format("n-{}", i);
      notice.kind = worker::NoticeKind::FailedReceipt;
      notice.title = "A receipt was refused";
      notice.read = i % 3 == 0;
      notice.created_at = now - std::chrono::minutes(i);
      s.notices.push_back(std::move(notice));
    }
    for (int i = 0; i < kHolds; ++i) {
      worker::HeldPick held;
      held.pick = sample_pick(1000 + i);
      held.hold_id = fmt::format("hold-{}", i);
      held.expires_at = now + std::chrono::minutes(5 + i);
      held.awaiting_code = i % 5 == 0;
      s.jobs.held[held.pick.pick_id] = std::move(held);
    }
    for (int i = 0; i < kQueued; ++i) {
      s.jobs.queue.push_back({sample_pick(2000 + i, i % 10 ? "fill" : "handoff"), {}, i % 4 == 0});
    }
    // Half the kit is on disk, so the view hashes files (from the cache after the first build).
    std::filesystem::create_directories(folder_ / "resumes");
    for (int i = 0; i < kKit; ++i) {
      records::ResumeRendition r;
      r.id = fmt::format("r-{}", i);
      r.name = fmt::format("resume-{}.pdf", i);
      r.version = 1;
      r.format = "pdf";
      r.chosen = i == 0;
      r.sha256 = std::string(64, 'a');
      if (i % 2 == 0) std::ofstream(folder_ / "resumes" / r.name) << fmt::format("résumé {}", i);
      s.resumes.kit.push_back(std::move(r));
    }
    s.resumes.kit_received = true;
    s.needs.loading = false;
  }
};

void BM_BuildAndWriteFullView(benchmark::State& bench) {
  const FullState full;
  std::size_t bytes = 0;
  for (auto _ : bench) {
    const std::string text = write_view(build_view(full.state(), full.inputs()));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  bench.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAndWriteFullView)->Unit(benchmark::kMicrosecond);

// A needs-you list of `rows` rows and a queue of as many picks, one in ten of them hand-off picks, each of
// those also listed as handed off; a few hand-offs open on this computer. The rest of the state is empty.
class NeedsYouState : public BenchState {
 public:
  explicit NeedsYouState(int rows) : BenchState("needs") {
    auto& s = state_;
    s.run.stage = worker::WorkStage::Idle;
    s.needs.loading = false;
    s.resumes.kit_received = true;
    for (int i = 0; i < rows; ++i) {
      const bool handoff = i % 10 == 0;
      s.jobs.queue.push_back({sample_pick(i, handoff ? "handoff" : "fill"), {}, false});
      api::NeedsYouRow row;
      row.pick_id = handoff ? s.jobs.queue.back().pick.pick_id : fmt::format("needs-{}", i);
      row.company = fmt::format("Company {}", i);
      row.title = "Senior Platform Engineer";
      row.url = fmt::format("https://jobs.example/{}", i);
      row.ats = "greenhouse";
      row.park_reason = "needs_answer";
      row.reason_text = "A question only you can answer";
      row.parked_at = "2025-01-01T00:00:00Z";
      row.question_text = "Are you authorized to work in the country of this job?";
      row.kind = i % 2 ? "single_select" : "text";
      if (i % 2) row.options = std::vector<records::ParkOption>{{"yes", "Yes"}, {"no", "No"}};
      if (handoff) row.handed_off = true;
      s.needs.rows.push_back(std::move(row));
    }
    for (int i = 0; i < rows / 100 + 1; ++i) {
      worker::HandoffEntry entry;
      entry.pick_id = fmt::format("open-{}", i);
      entry.company = fmt::format("Company {}", i);
      entry.title = "Staff Engineer";
      entry.hold_id = fmt::format("hold-{}", i);
      s.handoff.entries.push_back(std::move(entry));
    }
  }
};

// The view's build alone, the time the worker-state lock is held (goal: under 1 ms at 1,000 rows, and
// the time per row the same at every size).
void BM_BuildViewOfNeedsYouRows(benchmark::State& bench) {
  const NeedsYouState needs(static_cast<int>(bench.range(0)));
  for (auto _ : bench) benchmark::DoNotOptimize(build_view(needs.state(), needs.inputs()));
  bench.SetComplexityN(bench.range(0));
}
BENCHMARK(BM_BuildViewOfNeedsYouRows)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

// The same with its JSON written, as a state push sends it.
void BM_BuildAndWriteViewOfNeedsYouRows(benchmark::State& bench) {
  const NeedsYouState needs(static_cast<int>(bench.range(0)));
  for (auto _ : bench) {
    const std::string text = write_view(build_view(needs.state(), needs.inputs()));
    benchmark::DoNotOptimize(text.data());
  }
  bench.SetComplexityN(bench.range(0));
}
BENCHMARK(BM_BuildAndWriteViewOfNeedsYouRows)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ombrel::panel

BENCHMARK_MAIN();
