// The queue pull's answer applied to the worker state: 50 picks, each with its answer bank, identity,
// links and the full résumé kit, with the kit's files on disk. The puller reads the answer outside the
// worker-state lock and applies it in one section under the lock; this measures both, and the section
// alone is the time every other task may wait for the lock (goal: under 1 ms a reply).
//
//   build/release/bench/intake_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/queue.hpp"
#include "core/json/json.hpp"
#include "core/runtime/guarded.hpp"
#include "core/runtime/manual_clock.hpp"
#include "support/no_side_tasks.hpp"
#include "worker/files/files.hpp"
#include "worker/intake/puller.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {
namespace {

constexpr int kPicks = 50;

class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Three résumé files of 200 KiB in the data directory, and the kit rows that name them.
std::vector<records::ResumeRendition> put_kit(const std::filesystem::path& data_dir) {
  std::filesystem::create_directories(data_dir / "resumes");
  std::vector<records::ResumeRendition> kit;
  for (int r = 0; r < 3; ++r) {
    const auto file = data_dir / "resumes" / fmt::format("Resume {}.pdf", r);
    std::ofstream(file, std::ios::binary) << std::string(200 * 1024, static_cast<char>('a' + r));
    records::ResumeRendition row;
    row.id = fmt::format("9b2f{:04}-1c3d-4e5f-8a9b-{:012}", r, r);
    row.name = file.filename().string();
    row.version = r + 1;
    row.sha256 = file_sha256_hex(file).value();
    row.format = "pdf";
    row.chosen = r == 0;
    kit.push_back(std::move(row));
  }
  return kit;
}

std::string make_answer(const std::vector<records::ResumeRendition>& kit) {
  api::PullResponse answer;
  answer.server_now = "2025-01-01T00:00:02.250Z";
  answer.resume_needed = false;
  for (int p = 0; p < kPicks; ++p) {
    records::PullPick pick;
    pick.pick_id = fmt::format("5f0c{:04x}-7d1e-4f2a-9b3c-{:012x}", p, p * 7919);
    pick.job = {fmt::format("Company {}", p), "Senior Backend Engineer, Payments",
                fmt::format("https://acme{}.wd5.myworkdayjobs.com/en-US/careers/job/{}", p, p), "workday"};
    for (int i = 0; i < 6; ++i) {
      pick.approved_texts.push_back(fmt::format(
          "I led the \"ownership\" of our payment pipeline at Zürich café scale, answer {} of pick {}.\n"
          "Mentoring, delivery and reliability across the team.",
          i, p));
    }
    for (int i = 0; i < 3; ++i) pick.link_bank.push_back(fmt::format("https://links.example/{}/{}", p, i));
    for (const char* key :
         {"first_name", "last_name", "email", "phone", "city", "country", "linkedin", "pronouns"}) {
      pick.identity[key] = fmt::format("{} value", key);
    }
    for (int i = 0; i < 24; ++i) {
      pick.bank_by_key[fmt::format("question_{}", i)] = fmt::format("A considered answer to question {}.", i);
    }
    pick.record_version = p;
    pick.resume_renditions = kit;
    pick.mode = p % 10 == 9 ? "handoff" : "fill";
    answer.picks.push_back(std::move(pick));
  }
  return json::write(answer);
}

using testing::no_side_tasks;

struct Setup {
  Setup() : kit(put_kit(scratch.path())), body(make_answer(kit)) {
    state = std::make_unique<core::Guarded<WorkerState>>(
        new_state(config::Config{}, api::ApiClient{}, clock, scratch.path()));
    auto guard = state->lock();
    guard->config.max_holds = 5;
    guard->resumes.kit = kit;
  }
  core::ManualClock clock;
  Scratch scratch;
  std::vector<records::ResumeRendition> kit;
  std::string body;
  std::unique_ptr<core::Guarded<WorkerState>> state;
  PullerMemory memory;
  SideTaskStarter start = no_side_tasks();
  WorkshopScripts scripts;
};

// The section under the lock: every pick is new to the queue (the queue is emptied between runs, outside
// the measured time).
void ApplyUnderTheLock(benchmark::State& run) {
  Setup setup;
  for (auto _ : run) {
    auto answer = json::read<api::PullResponse>(setup.body).value();
    setup.state->lock()->jobs.queue.clear();
    const auto start = std::chrono::steady_clock::now();
    {
      auto guard = setup.state->lock();
      apply_pull(*guard, PairedWork::begin(*setup.state, *guard, "bench"), std::move(answer),
                 SentPull{25, 5, setup.clock.now()}, setup.memory, setup.start, setup.scripts);
    }
    const auto held = std::chrono::steady_clock::now() - start;
    run.SetIterationTime(std::chrono::duration<double>(held).count());
  }
  if (setup.state->lock()->jobs.queue.size() != kPicks) run.SkipWithError("not every pick was queued");
}
BENCHMARK(ApplyUnderTheLock)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Reading the answer, outside the lock in the puller.
void ReadTheAnswer(benchmark::State& run) {
  Setup setup;
  for (auto _ : run) {
    auto answer = json::read<api::PullResponse>(setup.body);
    if (!answer) run.SkipWithError(answer.error().text().c_str());
    benchmark::DoNotOptimize(answer);
  }
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations() * setup.body.size()));
}
BENCHMARK(ReadTheAnswer)->Unit(benchmark::kMicrosecond);

// Both, as one pull costs the puller.
void ReadAndApply(benchmark::State& run) {
  Setup setup;
  for (auto _ : run) {
    run.PauseTiming();
    setup.state->lock()->jobs.queue.clear();
    run.ResumeTiming();
    auto answer = json::read<api::PullResponse>(setup.body).value();
    auto guard = setup.state->lock();
    apply_pull(*guard, PairedWork::begin(*setup.state, *guard, "bench"), std::move(answer),
               SentPull{25, 5, setup.clock.now()}, setup.memory, setup.start, setup.scripts);
  }
}
BENCHMARK(ReadAndApply)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ombrel::worker

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  {
    const ombrel::worker::Setup setup;
    fmt::print("pull answer: {} picks, {} bytes\n", ombrel::worker::kPicks, setup.body.size());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
