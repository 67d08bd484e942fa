// The worker's memory while the panel is pushed a large view again and again: the real panel page in the
// real WebKitGTK window, shown, with the needs-you list at 160 rows, each push made as the state push
// makes it (the view built from the worker state, written, emitted as "worker://state"). Prints the
// process's RSS and malloc's in-use bytes at the start, the middle and the end, and their growth per push;
// ends with status 1 when the heap grew by more than a twentieth of a view a push. Needs a display and a
// session bus: run it through scripts/soak-panel.sh. Not part of the test suite.
//
// usage: panel_push_soak [--pushes N] [--interval-ms M]
//   N pushes (3600, an hour of the refresher's pushes while the panel is shown), M milliseconds from one
//   push to the next (0, the default: each push as soon as the page has run the one before; 1000: the
//   real rate).
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/runtime/guarded.hpp"
#include "core/runtime/manual_clock.hpp"
#include "panel/view.hpp"
#include "panel/view_builder.hpp"
#include "platform/gtk/gtk_window_shell.hpp"
#include "platform/panel_assets.hpp"
#include "startup/generated_context.hpp"
#include "startup/panel_bridge.hpp"
#include "support/heap_in_use.hpp"
#include "worker/runner/park_reason.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::panel {
namespace {

using namespace std::chrono_literals;
namespace park_reason = worker::park_reason;

constexpr int kRows = 160;
// Pushes before the first figure: the page's first renders and WebKit's caches settle.
constexpr int kWarmUp = 60;
constexpr auto kPageDeadline = 120s;

struct Settings {
  int pushes = 3600;
  std::chrono::milliseconds interval{0};
};

std::optional<Settings> read_settings(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name(argv[i]);
    const std::string_view text(argv[i + 1]);
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 0) return std::nullopt;
    if (name == "--pushes" && value > 0) {
      settings.pushes = value;
    } else if (name == "--interval-ms") {
      settings.interval = std::chrono::milliseconds(value);
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0) return std::nullopt;
  return settings;
}

// The needs-you rows of a long-paired account: open questions (a choice, a text), missing résumés and
// job-site account walls, in turn.
api::NeedsYouRow needs_you_row(int n) {
  api::NeedsYouRow row;
  row.pick_id = fmt::format("00000000-0000-4000-8000-{:012}", n);
  row.company = fmt::format("Company {}", n);
  row.title = "Senior Platform Engineer, Infrastructure";
  row.url = fmt::format("https://jobs.example/postings/{}", n);
  row.ats = n % 2 ? "greenhouse" : "workday";
  row.parked_at = "2026-12-16T09:05:00Z";
  switch (n % 4) {
    case 0:
      row.park_reason = std::string(park_reason::kNeedsAnswer);
      row.question_text = "Which of our offices could you work from?";
      row.question_id = fmt::format("q-{}", n);
      row.kind = "single_select";
      row.options = std::vector<records::ParkOption>{
          {"berlin", "Berlin"}, {"lisbon", "Lisbon"}, {"london", "London"}, {"remote", "Remote (Europe)"}};
      row.open_question_count = 1;
      break;
    case 1:
      row.park_reason = std::string(park_reason::kNeedsAnswer);
      row.question_text = "Why do you want to work with us? Tell us in a few sentences.";
      row.question_id = fmt::format("q-{}", n);
      row.kind = "text";
      row.open_question_count = 1;
      break;
    case 2:
      row.park_reason = std::string(park_reason::kResumeMissing);
      row.reason_text = "No résumé fits this posting";
      break;
    default:
      row.park_reason = std::string(park_reason::kAccountWall);
      row.reason_text = "The job site asks you to sign in";
      row.portal_host = fmt::format("company{}.wd1.myworkdayjobs.com", n);
      break;
  }
  return row;
}

worker::WorkerState paired_state(const core::Clock& clock, const std::filesystem::path& folder) {
  const api::ApiClient client =
      api::make_api_client("", "device-token", std::nullopt, nullptr, std::make_shared<api::ApiServices>());
  worker::WorkerState state = worker::new_state(config::Config{}, client, clock, folder);
  state.run.stage = worker::WorkStage::Idle;
  state.run.offline = false;
  state.intake.first_pull_done = true;
  state.config.onboarding_seen = true;
  state.resumes.kit_received = true;
  state.needs.loading = false;
  for (int n = 0; n < kRows; ++n) state.needs.rows.push_back(needs_you_row(n));
  state.panel.active_tab = worker::PanelTab::NeedsYou;
  return state;
}

// Resident memory of this process, from the kernel.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

struct Sample {
  int pushes = 0;
  std::size_t resident = 0;
  std::size_t in_use = 0;
};

Sample sample(int pushes) { return {pushes, resident_bytes(), ombrel::testing::heap_in_use()}; }

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

double growth_per_push_kib(std::size_t from, std::size_t to, int pushes) {
  return (static_cast<double>(to) - static_cast<double>(from)) / 1024.0 / pushes;
}

// Runs an empty script in the page and waits for it: the page runs what it is sent in order, so the
// pushes before it have then run too. Without this a fast soak would measure its own backlog.
bool page_caught_up(platform::GtkWindowShell& shell) {
  using Answer = std::shared_ptr<std::promise<bool>>;
  const auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> caught_up = done->get_future();
  shell.post_to_main([&shell, done] {
    webkit_web_view_call_async_javascript_function(
        shell.web_view("main"), "return 0;", -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          const std::unique_ptr<Answer> answered(static_cast<Answer*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) g_object_unref(value);
          (*answered)->set_value(error == nullptr);
          g_clear_error(&error);
        },
        new Answer(done));
  });
  return caught_up.wait_for(kPageDeadline) == std::future_status::ready && caught_up.get();
}

class Soak {
 public:
  Soak(platform::GtkWindowShell& shell, core::Guarded<worker::WorkerState>& state, Settings settings)
      : shell_(shell), state_(state), settings_(settings) {}

  std::future<void> page_loaded() { return loaded_.get_future(); }
  void mark_loaded() {
    if (!loaded_marked_.exchange(true)) loaded_.set_value();
  }

  std::string view_text() const { return write_view(build_view(*state_.read())); }

  // Driver thread. The figures, or nothing when the page stopped answering.
  std::optional<std::vector<Sample>> run(std::size_t& view_bytes) {
    std::vector<Sample> samples;
    const int total = kWarmUp + settings_.pushes;
    auto due = std::chrono::steady_clock::now();
    for (int n = 1; n <= total; ++n) {
      if (settings_.interval > 0ms) std::this_thread::sleep_until(due);
      due += settings_.interval;
      view_bytes = push(n);
      if (!page_caught_up(shell_)) return std::nullopt;
      if (n == kWarmUp || n == kWarmUp + settings_.pushes / 2 || n == total) samples.push_back(sample(n));
    }
    return samples;
  }

 private:
  // What a push carries changes a little each time, as a working worker's views do.
  std::size_t push(int n) {
    {
      auto state = state_.lock();
      state->needs.rows.front().question_text =
          fmt::format("Which of our offices could you work from? ({})", n);
    }
    std::string text = view_text();
    const std::size_t bytes = text.size();
    shell_.emit(std::string(startup::kStateEvent), std::move(text));
    return bytes;
  }

  platform::GtkWindowShell& shell_;
  core::Guarded<worker::WorkerState>& state_;
  Settings settings_;
  std::promise<void> loaded_;
  std::atomic<bool> loaded_marked_{false};
};

void print(const std::vector<Sample>& samples, std::size_t view_bytes, const Settings& settings) {
  const std::string pace = settings.interval > 0ms ? fmt::format("{} ms apart", settings.interval.count())
                                                   : "each as soon as the page has run the one before";
  std::printf("panel_push_soak: a view of %.1f KiB (%d needs-you rows), %d pushes %s\n",
              static_cast<double>(view_bytes) / 1024.0, kRows, settings.pushes, pace.c_str());
  std::printf("%-8s %8s %10s %20s\n", "", "pushes", "RSS MiB", "malloc in use MiB");
  const char* names[] = {"start", "middle", "end"};
  for (std::size_t i = 0; i < samples.size() && i < 3; ++i) {
    std::printf("%-8s %8d %10.1f %20.1f\n", names[i], samples[i].pushes - kWarmUp, mib(samples[i].resident),
                mib(samples[i].in_use));
  }
}

int run(int argc, char** argv) {
  const auto settings = read_settings(argc, argv);
  if (!settings) {
    std::fputs("usage: panel_push_soak [--pushes N] [--interval-ms M]\n", stderr);
    return 2;
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0' || !gtk_init_check(nullptr, nullptr)) {
    std::fputs("panel_push_soak: needs a display; run it through scripts/soak-panel.sh\n", stderr);
    return 2;
  }
  std::optional<std::expected<startup::GeneratedContext, std::string>> context;
  if (!startup::run_on_large_stack([&] { context = startup::generated_context(assets::panel()); }) ||
      !context || !*context) {
    std::fprintf(stderr, "panel_push_soak: %s\n",
                 context && !*context ? context->error().c_str() : "the page settings could not be built");
    return 1;
  }
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("ombrel-push-soak-{}", ::getpid());
  std::filesystem::create_directories(folder);
  core::ManualClock clock;
  core::Guarded<worker::WorkerState> state(paired_state(clock, folder));

  platform::ShellOptions options = startup::shell_options(**context, {});
  options.application_id = fmt::format("com.ombrel.worker.soak.p{}", ::getpid());
  platform::GtkWindowShell shell(std::move(options));
  Soak soak(shell, state, *settings);

  int outcome = 0;
  std::jthread driver;
  platform::ShellHandlers handlers;
  // The page asks for the view once when it starts; every other command is refused, as an unknown one.
  handlers.on_invoke = [&](const platform::InvokeRequest& request, const platform::InvokeReply& reply) {
    if (request.command != "get_state") return false;
    reply.resolve(soak.view_text());
    soak.mark_loaded();
    return true;
  };
  handlers.setup = [&]() -> platform::Status {
    if (auto main = shell.find_window("main")) (void)main->show();
    driver = std::jthread([&] {
      std::size_t view_bytes = 0;
      std::optional<std::vector<Sample>> samples;
      if (soak.page_loaded().wait_for(kPageDeadline) != std::future_status::ready) {
        std::fputs("panel_push_soak: the page did not load\n", stderr);
        outcome = 1;
      } else if (samples = soak.run(view_bytes); !samples || samples->size() != 3) {
        std::fputs("panel_push_soak: the page stopped taking pushes\n", stderr);
        outcome = 1;
      } else {
        print(*samples, view_bytes, *settings);
        const Sample& start = samples->front();
        const Sample& end = samples->back();
        const double rss = growth_per_push_kib(start.resident, end.resident, settings->pushes);
        const double heap = growth_per_push_kib(start.in_use, end.in_use, settings->pushes);
        const double view_kib = static_cast<double>(view_bytes) / 1024.0;
        std::printf("growth per push: RSS %.2f KiB, malloc in use %.2f KiB (%.1f%% of a view)\n", rss, heap,
                    100.0 * heap / view_kib);
        const bool flat = heap < view_kib / 20.0;
        std::printf("%s\n", flat ? "flat" : "GROWING: pushes are kept");
        outcome = flat ? 0 : 1;
      }
      shell.request_exit(0);
    });
    return {};
  };
  const auto status = shell.run(std::move(handlers));
  driver = {};
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (!status) {
    std::fprintf(stderr, "panel_push_soak: %s\n", status.error().c_str());
    return 1;
  }
  return outcome;
}

}  // namespace
}  // namespace ombrel::panel

int main(int argc, char** argv) { return ombrel::panel::run(argc, argv); }
