// A downloaded or rewritten résumé of 20 MiB placed in DATA/resumes through the pairing's gate: the time
// the worker-state section is held while it is placed, which every other task and the panel may wait for
// (goal: under 1 ms, whatever the file's size). Three files of the same name and other content are there
// already, so the name is looked for as well. And the first panel view built after the placing, whose
// section lists the folder and looks up every file's digest (goal: under 1 ms: the placing left the new
// file's digest behind, so nothing is hashed).
//
//   build/release/bench/resume_place_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/runtime/guarded.hpp"
#include "core/runtime/manual_clock.hpp"
#include "panel/view_builder.hpp"
#include "worker/resumes/kit.hpp"
#include "worker/resumes/resume_folder.hpp"
#include "worker/state/paired_work.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 20 * 1024 * 1024;

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "ombrel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_bytes(const fs::path& path, std::size_t size, char fill) {
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

struct Setup {
  Setup() {
    state = std::make_unique<core::Guarded<WorkerState>>(
        new_state(config::Config{}, api::ApiClient{}, clock, scratch.path()));
    begin_pairing(*state->lock(), core::SecretText("device-token"));
    // A pick parked for want of a résumé here, as while one is downloaded: the view looks for one.
    api::NeedsYouRow parked;
    parked.pick_id = "parked";
    parked.park_reason = "resume_missing";
    state->lock()->needs.rows.push_back(std::move(parked));
    fs::create_directories(scratch.path() / "incoming");
    write_bytes(source, kFileBytes, 'r');
    fs::create_directories(resumes);
    for (int n = 0; n < 3; ++n) {
      const std::string name = n == 0 ? "Resume.pdf" : fmt::format("Resume ({}).pdf", n);
      write_bytes(resumes / name, 64 * 1024, static_cast<char>('a' + n));
    }
  }
  // Takes the placed file away again, outside the measured time.
  void clear_placed() const {
    std::error_code ec;
    fs::remove(resumes / "Resume (3).pdf", ec);
  }

  core::ManualClock clock;
  Scratch scratch;
  fs::path source = scratch.path() / "incoming" / "Resume.pdf";
  fs::path resumes = scratch.path() / kResumesFolder;
  std::unique_ptr<core::Guarded<WorkerState>> state;
};

// The section alone, as copy_into_resumes(work, file) takes it: the copy is staged and hashed before it,
// outside the measured time.
void PlaceA20MiBResume(benchmark::State& run) {
  const Setup setup;
  const PairedWork work = PairedWork::begin(*setup.state, "bench");
  for (auto _ : run) {
    run.PauseTiming();
    setup.clear_placed();
    auto staged = StagedResume::stage(setup.scratch.path(), setup.source);
    run.ResumeTiming();
    if (!staged) {
      run.SkipWithError(staged.error().c_str());
      break;
    }
    std::chrono::steady_clock::duration held{};
    const auto placing = work.apply([&](const WorkerState&) {
      const auto start = std::chrono::steady_clock::now();
      auto placed = staged->place();
      held = std::chrono::steady_clock::now() - start;
      return placed;
    });
    if (!placing.ran() || !*placing || !**placing) run.SkipWithError("the file was not placed");
    run.SetIterationTime(std::chrono::duration<double>(held).count());
  }
}
// For comparison, the section as it was while the copy was made inside it: copying, hashing and looking
// for the name all under the lock (the one-step copy_into_resumes in the gate's section).
void CopyAndPlaceInTheSection(benchmark::State& run) {
  const Setup setup;
  const PairedWork work = PairedWork::begin(*setup.state, "bench");
  for (auto _ : run) {
    setup.clear_placed();
    std::chrono::steady_clock::duration held{};
    const auto placing = work.apply([&](const WorkerState& s) {
      const auto start = std::chrono::steady_clock::now();
      auto placed = copy_into_resumes(s.data_dir, setup.source);
      held = std::chrono::steady_clock::now() - start;
      return placed;
    });
    if (!placing.ran() || !*placing) run.SkipWithError("the file was not placed");
    run.SetIterationTime(std::chrono::duration<double>(held).count());
  }
}
BENCHMARK(CopyAndPlaceInTheSection)->UseManualTime()->Unit(benchmark::kMillisecond);

// Staging and placing together, as the task spends them.
void StageAndPlaceA20MiBResume(benchmark::State& run) {
  const Setup setup;
  const PairedWork work = PairedWork::begin(*setup.state, "bench");
  for (auto _ : run) {
    run.PauseTiming();
    setup.clear_placed();
    run.ResumeTiming();
    const auto placing = copy_into_resumes(work, setup.source);
    if (!placing.ran() || !*placing) run.SkipWithError("the file was not placed");
  }
}
BENCHMARK(StageAndPlaceA20MiBResume)->Unit(benchmark::kMillisecond);
// The worker-state section of the first view built after a 20 MiB file was placed, as a state push or
// get_state builds it on the main thread. `forget` drops the digest cache after the placing, so the view
// hashes the new file as it did before the placing left the digest behind (for comparison).
void FirstView(benchmark::State& run, bool forget) {
  const Setup setup;
  const PairedWork work = PairedWork::begin(*setup.state, "bench");
  // The files already there are known to the cache, as after any earlier view.
  (void)panel::build_view(*setup.state->lock());
  for (auto _ : run) {
    run.PauseTiming();
    setup.clear_placed();
    const auto placing = copy_into_resumes(work, setup.source);
    if (!placing.ran() || !*placing) {
      run.SkipWithError("the file was not placed");
      break;
    }
    if (forget) {
      setup.state->lock()->resumes.hash_cache->with(
          [&](ResumeHashes& hashes) { hashes.erase((**placing).path.string()); });
    }
    run.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    {
      const auto state = setup.state->lock();
      benchmark::DoNotOptimize(panel::build_view(*state));
    }
    run.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
void FirstViewAfterA20MiBPlacing(benchmark::State& run) { FirstView(run, false); }
void FirstViewHashingThePlacedFile(benchmark::State& run) { FirstView(run, true); }
BENCHMARK(FirstViewAfterA20MiBPlacing)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(FirstViewHashingThePlacedFile)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Each iteration stages 20 MiB outside the measured time: a fixed count keeps the run short.
BENCHMARK(PlaceA20MiBResume)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrel::worker

BENCHMARK_MAIN();
