// Our reader mapping a 1 MiB queue-pull reply into the worker's own records, against
// nlohmann::json::parse of the same bytes (a document tree only, no records). Ends with one line: how
// many times faster ours is.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/queue.hpp"
#include "core/json/free_value.hpp"
#include "core/json/json.hpp"
#include "records/pick_json.hpp"

namespace ombrel::json {
namespace {

using Rendition = records::ResumeRendition;
using Pick = records::PullPick;
using PullReply = api::PullResponse;

// A deterministic reply of about 1 MiB: picks with answer texts (quotes, line breaks, accents),
// identity and answer-bank maps, links and the résumé kit.
std::string make_reply() {
  // The shift-and-xor steps below never leave zero once there, so the seed must not be zero. Each
  // draw advances this one state, so adding, removing or reordering a call to next changes all the
  // text and numbers drawn after it.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  // Gives a value from 0 to bound - 1; a bound of 0 would divide by zero.
  auto next = [&state](std::uint64_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % bound;
  };
  const char* const words[] = {"experience", "team",    "Zürich",   "customers", "delivery", "\"ownership\"",
                               "café",       "backend", "pipeline", "mentoring", "résumé",   "reliability"};
  // Joins length random words and ends with a full stop; about one gap in nine is a line break,
  // which the writer has to escape, as it does the quotes in the word list.
  auto sentence = [&](int length) {
    std::string text;
    for (int i = 0; i < length; ++i) {
      if (i > 0) text += next(9) == 0 ? "\n" : " ";
      text += words[next(std::size(words))];
    }
    return text + ".";
  };
  std::vector<Rendition> kit;
  for (int r = 0; r < 3; ++r) {
    Rendition rendition;
    rendition.id = fmt::format("9b2f{:04}-1c3d-4e5f-8a9b-{:012}", r, r);
    rendition.name = fmt::format("Resume {}.pdf", r);
    rendition.version = r + 1;
    // Filler of digest length, not the hash of a file: 64 times 'a', 'b' or 'c'.
    rendition.sha256 = std::string(64, static_cast<char>('a' + r));
    rendition.format = "pdf";
    rendition.chosen = r == 0;
    kit.push_back(std::move(rendition));
  }
  PullReply reply;
  reply.server_now = "2025-06-01T09:30:00.123Z";
  reply.resume_kit = kit;
  reply.tasks = {api::WorkshopFile{"w-1"}};
  // Adds up the written picks only, with one byte each for the comma between them. The loop stops
  // after the pick that reaches 1,048,576, so the whole reply, with its other fields, ends a
  // little above 1 MiB.
  std::size_t size = 0;
  for (int p = 0; size < 1024 * 1024; ++p) {
    Pick pick;
    pick.pick_id = fmt::format("5f0c{:04x}-7d1e-4f2a-9b3c-{:012x}", p, next(1u << 30));
    pick.job = {fmt::format("Company {}", p), sentence(4),
                fmt::format("https://acme{}.wd5.myworkdayjobs.com/job/{}", p, p),
                p % 3 == 0 ? "greenhouse" : "workday"};
    // Each text has 12 to 31 words.
    for (int i = 0; i < 6; ++i) pick.approved_texts.push_back(sentence(12 + static_cast<int>(next(20))));
    for (int i = 0; i < 3; ++i) pick.link_bank.push_back(fmt::format("https://links.example/{}/{}", p, i));
    for (const char* key :
         {"first_name", "last_name", "email", "phone", "city", "country", "linkedin", "pronouns"}) {
      pick.identity[key] = sentence(2);
    }
    // The index keeps the 24 keys of a pick distinct even when the random suffix repeats.
    for (int i = 0; i < 24; ++i) pick.bank_by_key[fmt::format("question_{}_{}", i, next(1000))] = sentence(6);
    pick.record_version = static_cast<std::int64_t>(next(100000));
    pick.resume_renditions = kit;
    pick.auto_mode = p % 5 == 0;
    pick.mode = p % 7 == 0 ? "handoff" : "fill";
    size += write(pick).size() + 1;
    reply.picks.push_back(std::move(pick));
  }
  return write(reply);
}

// Built once, on the first call, and then shared, so both benchmarks read the same bytes.
const std::string& reply_bytes() {
  static const std::string bytes = make_reply();
  return bytes;
}

// The records are also destroyed inside the timed loop, so freeing them counts, as freeing the
// tree does in NlohmannParse.
void OurReaderIntoRecords(benchmark::State& state) {
  const std::string& bytes = reply_bytes();
  for (auto _ : state) {
    auto reply = read<PullReply>(bytes);
    if (!reply) state.SkipWithError(reply.error().text().c_str());
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(OurReaderIntoRecords)->Unit(benchmark::kMillisecond);

void NlohmannParse(benchmark::State& state) {
  const std::string& bytes = reply_bytes();
  for (auto _ : state) {
    auto tree = nlohmann::json::parse(bytes);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration, to print the ratio after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Runs are keyed by name, so with repetitions the last one replaces those before it. The base
  // call still prints the table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.iterations > 0) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace ombrel::json

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ombrel::json::RatioReporter reporter;
  // This first call also builds the reply, before any benchmark is timed.
  fmt::print("queue-pull reply: {} bytes\n", ombrel::json::reply_bytes().size());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The keys are the names of the registered functions, so renaming one means changing it here
  // too. If a filter leaves either out, no ratio is printed. Both report in milliseconds, so the
  // units cancel: 4 for ours and 10 for theirs prints 2.50x.
  const auto ours = reporter.times_.find("OurReaderIntoRecords");
  const auto theirs = reporter.times_.find("NlohmannParse");
  if (ours != reporter.times_.end() && theirs != reporter.times_.end() && ours->second > 0) {
    fmt::print("ratio: nlohmann::json::parse takes {:.2f}x the time of our reader into records\n",
               theirs->second / ours->second);
  }
  benchmark::Shutdown();
  return 0;
}
