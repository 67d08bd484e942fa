// The job runner's bookkeeping of 10,000 run outcomes, each under the worker-state lock as the routing
// takes it: the end of the run (queue, current job) and then what the outcome becomes in the worker state
// (a held pick, a park, a filed receipt, a hand-off, a closed window sent back to the queue). No file or
// network work: only the time the lock is held. Goal: under 20 µs per outcome.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "core/runtime/guarded.hpp"
#include "worker/runner/fill.hpp"
#include "worker/runner/hold.hpp"
#include "worker/runner/park.hpp"
#include "worker/runner/receipt.hpp"
#include "worker/runner/routing.hpp"
#include "worker/runner/today.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {
namespace {

// Divides evenly by the five cases of the switch, so a full run gives 2,000 outcomes of each kind.
constexpr int kOutcomes = 10'000;
// Picks waiting in the queue before the loop starts; they take numbers 0 to 24, and the routed
// picks are numbered from 25 up so that no id is shared.
constexpr int kQueued = 25;

// The number is zero-padded into the last group of the id, so 32 ends in 000000000032 and distinct
// numbers give distinct ids. The answers, texts and three renditions give the pick some bulk,
// because the routing below copies whole picks while it holds the lock.
records::PullPick sample_pick(int n) {
  records::PullPick pick;
  pick.pick_id = fmt::format("00000000-0000-4000-8000-{:012}", n);
  pick.job = {fmt::format("Company {}", n), "Senior Engineer", "https://jobs.example/" + std::to_string(n),
              "greenhouse"};
  pick.approved_texts = {"I build reliable systems", "I like small teams"};
  pick.link_bank = {"https://me.example", "https://github.com/me"};
  pick.identity = {{"first_name", "Ada"}, {"last_name", "Lovelace"}, {"email", "ada@example.com"}};
  for (int i = 0; i < 20; ++i) pick.bank_by_key.emplace(fmt::format("question_{}", i), "a considered answer");
  for (int i = 0; i < 3; ++i) {
    records::ResumeRendition rendition;
    rendition.id = fmt::format("r{}", i);
    rendition.name = fmt::format("CV {}.pdf", i);
    rendition.sha256 = std::string(64, 'a');
    rendition.format = "pdf";
    rendition.chosen = i == 0;
    pick.resume_renditions.push_back(rendition);
  }
  return pick;
}

// The word goes in as the engine's "outcome" value. The 15 fields are what a held pick copies out
// of it.
sidecar::RunOutcome sample_outcome(std::string word) {
  sidecar::RunOutcome outcome;
  outcome.engine = {{"outcome", std::move(word)}, {"ts", "2025-01-01T00:00:00Z"}, {"steps", 42}};
  for (int i = 0; i < 15; ++i) {
    sidecar::HoldField field;
    field.field_group = "questions";
    field.label = fmt::format("Question {}", i);
    field.display_value = "an answer";
    field.source = "bank";
    field.ordinal = i;
    outcome.fields.push_back(field);
  }
  return outcome;
}

// Each round has two locked sections: an unmeasured one that queues the pick, and a measured one
// that ends its run and applies one of five outcomes, picked by n % 5. Round 7, for example, takes
// pick number 32 and files a receipt, since 7 % 5 is 2.
void RouteOutcomes(benchmark::State& bench) {
  const auto dir = std::filesystem::temp_directory_path() / "ombrel-runner-bench";
  core::Guarded<WorkerState> guarded(new_state(config::Config{}, api::ApiClient{}, core::real_clock(), dir));
  const core::Clock& clock = core::real_clock();
  {
    auto state = guarded.lock();
    for (int n = 0; n < kQueued; ++n) state->jobs.queue.push_back({sample_pick(n), clock.now(), true});
    for (int n = 0; n < 150; ++n)
      add_today_row(state->rows, state->clock->wall_now(), fmt::format("Receipt · Company {}", n),
                    LogMark::Receipt, fmt::format("Company {}", n));
  }
  // Both outcomes and the picks are built before the loop, so the measured section pays for
  // copying them but not for formatting their strings.
  const auto held_outcome = sample_outcome("held");
  const auto receipt_outcome = sample_outcome("submitted_confirmed");
  std::vector<records::PullPick> picks;
  for (int n = 0; n < kOutcomes; ++n) picks.push_back(sample_pick(kQueued + n));

  int n = 0;
  for (auto _ : bench) {
    // The modulo keeps the index inside the vector should the iteration count ever be set above
    // kOutcomes.
    const records::PullPick& pick = picks[static_cast<std::size_t>(n % kOutcomes)];
    {
      // The run's pick was queued: the puller put it there.
      auto state = guarded.lock();
      state->jobs.queue.push_back({pick, clock.now(), true});
      // Trimmed here, before the clock starts, so held picks don't pile up over the run and the
      // erasing isn't measured.
      if (state->jobs.held.size() > 5) state->jobs.held.erase(state->jobs.held.begin());
    }
    // Read before the lock is taken, so the time covers locking, the bookkeeping, and the
    // unlocking at the end of the block.
    const auto started = std::chrono::steady_clock::now();
    {
      auto state = guarded.lock();
      finish_run(*state, pick, clock.now());
      switch (n % 5) {
        case 0: {
          HeldPick held;
          held.pick = pick;
          held.hold_id = "h-" + pick.pick_id;
          held.fields = held_outcome.fields;
          held.engine_hold_id = "eh";
          (void)insert_held(*state, std::move(held), fmt::format("Held for you · {}", pick.job.company));
          break;
        }
        case 1: {
          ParkRequest request;
          request.pick = pick;
          request.park.park_reason = "needs_answer";
          (void)drop_parked_pick(*state, request);
          break;
        }
        case 2: {
          KeptReceipt receipt;
          receipt.pick = pick;
          receipt.outcome = receipt_outcome;
          record_filed_receipt(*state, receipt);
          break;
        }
        case 3:
          state->handoff.entries.push_back(
              {pick.pick_id, pick.job.company, pick.job.title, "eh", clock.now(), 1});
          // With three entries present the push makes four and the front one, the oldest, goes.
          // This erase is part of the measured time.
          if (state->handoff.entries.size() > 3) state->handoff.entries.erase(state->handoff.entries.begin());
          break;
        default:
          (void)note_window_closed(*state, pick, clock.now(), true);
          // Takes out whatever the queue holds under this id, so closed windows don't lengthen it
          // round after round. The scan runs inside the measured section.
          std::erase_if(state->jobs.queue,
                        [&](const QueuedPick& entry) { return entry.pick.pick_id == pick.pick_id; });
          break;
      }
    }
    // Only this span is reported; the queueing and trimming above are left out.
    bench.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    ++n;
  }
  bench.counters["outcomes"] = n;
  // With an error code, remove_all reports a failure there instead of throwing.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// UseManualTime makes the benchmark use the span set in each round. The result is a mean per
// outcome over all five kinds, so one slow kind can hide behind the others.
BENCHMARK(RouteOutcomes)->Iterations(kOutcomes)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ombrel::worker

BENCHMARK_MAIN();
