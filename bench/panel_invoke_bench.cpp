// One call of the page through the real WebKitGTK bridge and back: the page invokes get_state on a small
// worker state and, the moment the reply reaches it, invokes again. The worker times from get_state's
// arrival to the second call's arrival, so an iteration is the command plus the reply's way to the page
// and the next call's way back, on one clock and without the page's coarse timer. Needs a display and a
// session bus: run it through scripts/bench-panel.sh. Goal: median under 2 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/runtime/guarded.hpp"
#include "core/runtime/manual_clock.hpp"
#include "panel/view.hpp"
#include "panel/view_builder.hpp"
#include "platform/gtk/gtk_window_shell.hpp"
#include "platform/page_security.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::assets {
const platform::AssetTable& bench_invoke_page();
}

namespace ombrel::panel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One round trip's time, or the page's error.
struct Trip {
  bool ok = false;
  std::chrono::nanoseconds took{};
};

// What the benchmark thread and the main thread share about the call in flight.
class Bridge {
 public:
  explicit Bridge(platform::GtkWindowShell& shell) : shell_(shell) {}

  platform::GtkWindowShell& shell() { return shell_; }

  std::future<void> ready() { return ready_.get_future(); }
  void mark_ready() { ready_.set_value(); }

  // Benchmark thread: starts one round trip in the page.
  std::future<Trip> go() {
    std::future<Trip> trip;
    {
      const std::scoped_lock lock(mutex_);
      pending_.emplace();
      trip = pending_->get_future();
    }
    shell_.emit("bench:go", "null");
    return trip;
  }

  // Main thread.
  void started() { started_at_ = Clock::now(); }
  void finished(bool ok) {
    const auto took = Clock::now() - started_at_;
    const std::scoped_lock lock(mutex_);
    if (!pending_) return;
    pending_->set_value({ok, took});
    pending_.reset();
  }

 private:
  platform::GtkWindowShell& shell_;
  std::promise<void> ready_;
  std::mutex mutex_;
  std::optional<std::promise<Trip>> pending_;
  Clock::time_point started_at_{};
};

void invoke_get_state_round_trip(benchmark::State& bench, Bridge& bridge) {
  std::vector<double> micros;
  for (auto _ : bench) {
    auto trip = bridge.go();
    if (trip.wait_for(10s) != std::future_status::ready) {
      bench.SkipWithError("the page did not answer within 10 s");
      break;
    }
    const Trip done = trip.get();
    if (!done.ok) {
      bench.SkipWithError("get_state was refused");
      break;
    }
    const double seconds = std::chrono::duration<double>(done.took).count();
    bench.SetIterationTime(seconds);
    micros.push_back(seconds * 1e6);
  }
  if (micros.empty()) return;
  std::ranges::sort(micros);
  const auto at = [&](double share) { return micros[static_cast<std::size_t>(share * (micros.size() - 1))]; };
  bench.counters["p10_us"] = at(0.10);
  bench.counters["median_us"] = at(0.50);
  bench.counters["p90_us"] = at(0.90);
  bench.counters["max_us"] = micros.back();
}

// The page's calls: the real get_state body (the view of the state, under its read lock, as JSON) and the
// page's own "ready" and "mark".
bool answer(Bridge& bridge, core::Guarded<worker::WorkerState>& worker_state,
            const platform::InvokeRequest& request, const platform::InvokeReply& reply) {
  if (request.command == "get_state") {
    bridge.started();
    PanelView view;
    {
      const auto state = worker_state.read();
      view = build_view(*state);
    }
    reply.resolve(write_view(view));
    return true;
  }
  if (request.command == "bench:mark") {
    reply.resolve("null");
    bridge.finished(request.arguments_json.find("\"ok\":true") != std::string::npos);
    return true;
  }
  if (request.command == "bench:ready") {
    reply.resolve("null");
    bridge.mark_ready();
    return true;
  }
  return false;
}

int run(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0' || !gtk_init_check(nullptr, nullptr)) {
    std::fputs("panel_invoke_bench: needs a display; run it through scripts/bench-panel.sh\n", stderr);
    return 2;
  }

  // A small state: paired, online, idle, nothing queued.
  const auto folder =
      std::filesystem::temp_directory_path() / fmt::format("ombrel-invoke-bench-{}", ::getpid());
  std::filesystem::create_directories(folder);
  core::ManualClock clock;
  const api::ApiClient client =
      api::make_api_client("", "device-token", std::nullopt, nullptr, std::make_shared<api::ApiServices>());
  core::Guarded<worker::WorkerState> state(worker::new_state(config::Config{}, client, clock, folder));
  {
    auto s = state.lock();
    s->run.stage = worker::WorkStage::Idle;
    s->run.offline = false;
    s->intake.first_pull_done = true;
    s->config.onboarding_seen = true;
  }

  platform::ShellOptions options;
  options.application_id = fmt::format("com.ombrel.worker.bench.p{}", ::getpid());
  options.windows.push_back(platform::WindowSpec{.label = "main", .title = "Ombrel Worker"});
  options.assets = assets::bench_invoke_page();
  options.content_security_policy = platform::kPanelContentSecurityPolicy;
  platform::GtkWindowShell shell(std::move(options));
  Bridge bridge(shell);
  benchmark::RegisterBenchmark(
      "BM_InvokeGetStateRoundTrip",
      [&bridge](benchmark::State& bench) { invoke_get_state_round_trip(bench, bridge); })
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);

  int failed = 0;
  std::jthread driver;
  platform::ShellHandlers handlers;
  handlers.on_invoke = [&](const platform::InvokeRequest& request, const platform::InvokeReply& reply) {
    return answer(bridge, state, request, reply);
  };
  handlers.setup = [&]() -> platform::Status {
    driver = std::jthread([&] {
      if (bridge.ready().wait_for(120s) != std::future_status::ready) {
        std::fputs("panel_invoke_bench: the page did not load\n", stderr);
        failed = 1;
      } else {
        benchmark::RunSpecifiedBenchmarks();
      }
      shell.request_exit(0);
    });
    return {};
  };
  const auto status = shell.run(std::move(handlers));
  driver = {};
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (!status) {
    std::fprintf(stderr, "panel_invoke_bench: %s\n", status.error().c_str());
    return 1;
  }
  return failed;
}

}  // namespace
}  // namespace ombrel::panel

int main(int argc, char** argv) { return ombrel::panel::run(argc, argv); }
