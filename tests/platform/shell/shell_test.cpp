// The real GTK/WebKit shell on a virtual display: the page from the built-in table, the bridge, the
// security policy, the window and the single instance.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/log/capture_sink.hpp"
#include "fakes/platform/main_loop.hpp"
#include "platform/gtk/gtk_window_shell.hpp"
#include "platform/page_security.hpp"
#include "support/heap_in_use.hpp"

namespace ombrel::assets {
const platform::AssetTable& test_page();
}

namespace ombrel::platform {
namespace {

using nlohmann::json;
using testing::pump_until;

std::string unique_app_id() {
  static std::atomic<int> counter{0};
  return fmt::format("com.ombrel.worker.test.p{}n{}", ::getpid(), counter.fetch_add(1));
}

ShellOptions test_options(std::vector<std::string> labels = {"main"}) {
  ShellOptions options;
  options.application_id = unique_app_id();
  for (auto& label : labels) options.windows.push_back(WindowSpec{.label = label, .title = "Ombrel Worker"});
  options.assets = assets::test_page();
  options.content_security_policy = kPanelContentSecurityPolicy;
  return options;
}

// What the test page reported through the bridge, by report name.
struct PageReports {
  std::map<std::string, json> values;
  std::vector<std::string> windows_that_called;
  bool has(const std::string& name) const { return values.contains(name); }
};

InvokeHandler test_commands(PageReports& reports, std::vector<std::jthread>& workers) {
  return [&reports, &workers](const InvokeRequest& request, const InvokeReply& reply) {
    reports.windows_that_called.push_back(request.window_label);
    if (request.command == "report") {
      const json args = json::parse(request.arguments_json);
      reports.values[args.at("name").get<std::string>()] = args.at("value");
      reply.resolve("null");
      return true;
    }
    if (request.command == "echo") {
      reply.resolve(request.arguments_json);
      return true;
    }
    if (request.command == "failing") {
      // Answered later, from another thread, as a task command would.
      workers.emplace_back([reply] { reply.reject("E_TEST_FAILURE"); });
      return true;
    }
    return false;
  };
}

// The share of pixels in the window's screen area that have the page's background colour.
double share_of_page_colour(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return 0;
  const int width = gdk_window_get_width(gdk);
  const int height = gdk_window_get_height(gdk);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, width, height);
  if (!shot) return 0;
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  long matching = 0;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const guchar* p = pixels + row * stride + col * channels;
      if (std::abs(p[0] - 32) < 8 && std::abs(p[1] - 128) < 8 && std::abs(p[2] - 224) < 8) ++matching;
    }
  }
  if (matching * 2 > static_cast<long>(width) * height) {
    gdk_pixbuf_save(shot, OMBREL_TEST_BINARY_DIR "/platform_shell_window.png", "png", nullptr, nullptr);
  }
  g_object_unref(shot);
  return static_cast<double>(matching) / (static_cast<double>(width) * height);
}

TEST(GtkShell, ThePageTalksToTheWorkerOnlyThroughTheBridgeAndStaysOnItsOrigin) {
  log::ScopedCapture capture;
  GtkWindowShell shell(test_options());
  PageReports reports;
  std::vector<std::jthread> workers;
  ShellHandlers handlers;
  handlers.on_invoke = test_commands(reports, workers);
  handlers.setup = [&]() -> Status {
    EXPECT_TRUE(pump_until([&] {
      return reports.has("ready") && reports.has("echo") && reports.has("unknown") &&
             reports.has("failing") && reports.has("fetch") && reports.has("csp");
    }));
    // An event reaches the page's listener with its payload as a value.
    const std::string state = R"({"paused":true,"label":"a \"quoted\" </script> text","n":[1,2]})";
    shell.emit("worker://state", state);
    EXPECT_TRUE(pump_until([&] { return reports.has("event"); }));

    // The page tries to leave its origin; it stays and keeps answering.
    shell.emit("test:navigate", R"("https://example.com/elsewhere")");
    EXPECT_TRUE(
        pump_until([&] { return capture.sink().contains("refused a navigation to https://example.com"); }));
    shell.emit("test:ping", "7");
    EXPECT_TRUE(pump_until([&] { return reports.has("pong"); }));
    EXPECT_TRUE(
        std::string_view(webkit_web_view_get_uri(shell.web_view("main"))).starts_with("ombrel://localhost/"));
    shell.request_exit(0);
    return {};
  };
  const auto code = shell.run(std::move(handlers));
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_EQ(*code, 0);

  EXPECT_EQ(reports.values["ready"]["href"], "ombrel://localhost/");
  EXPECT_EQ(reports.values["csp"]["inlineScriptRan"], false) << "the inline script ran: no security policy";
  EXPECT_EQ(reports.values["echo"],
            json::parse(R"({"text":"héllo \"quoted\" \\ <tag>","list":[1,2.5,null,true]})"));
  EXPECT_EQ(reports.values["unknown"]["error"], "Command no_such_command not found");
  EXPECT_EQ(reports.values["failing"]["error"], "E_TEST_FAILURE");
  EXPECT_EQ(reports.values["fetch"]["status"], 200);
  EXPECT_EQ(reports.values["fetch"]["type"], "text/css; charset=utf-8");
  EXPECT_EQ(reports.values["event"],
            json::parse(R"({"paused":true,"label":"a \"quoted\" </script> text","n":[1,2]})"));
  EXPECT_EQ(reports.values["pong"], 7);
  // Arguments and replies never reach the log.
  EXPECT_FALSE(capture.sink().contains("quoted"));
}

TEST(GtkShell, AnEventLeavesNothingBehindOnceThePageHasIt) {
  GtkWindowShell shell(test_options());
  PageReports reports;
  std::vector<std::jthread> workers;
  ShellHandlers handlers;
  handlers.on_invoke = test_commands(reports, workers);
  handlers.setup = [&]() -> Status {
    EXPECT_TRUE(pump_until([&] { return reports.has("ready"); }));
    // Each event carries 1 MiB, so one that stayed behind would show at once over a few pushes.
    constexpr std::size_t kPayloadBytes = std::size_t{1} << 20;
    const std::string filler(kPayloadBytes, 'x');
    const auto push = [&](int n) {
      shell.emit("test:bulk", fmt::format(R"({{"n":{},"filler":"{}"}})", n, filler));
      return pump_until([&] { return reports.has("bulk") && reports.values["bulk"] == n; });
    };
    // The first events settle what WebKit keeps for the rest of the run.
    constexpr int kWarmUp = 4;
    constexpr int kPushes = 16;
    bool delivered = true;
    for (int n = 0; n < kWarmUp && delivered; ++n) delivered = push(n);
    const std::size_t before = ombrel::testing::heap_in_use();
    for (int n = kWarmUp; n < kWarmUp + kPushes && delivered; ++n) delivered = push(n);
    const std::size_t after = ombrel::testing::heap_in_use();
    EXPECT_TRUE(delivered) << "an event did not reach the page";
    const auto grown = static_cast<double>(after) - static_cast<double>(before);
    EXPECT_LT(grown, kPushes * kPayloadBytes / 4.0)
        << "the heap grew by " << grown / kPushes / 1024 << " KiB an event";
    shell.request_exit(0);
    return {};
  };
  ASSERT_TRUE(shell.run(std::move(handlers)).has_value());
}

TEST(GtkShell, AcceptsCallsOnlyFromThePanelWindow) {
  log::ScopedCapture capture;
  GtkWindowShell shell(test_options({"main", "other"}));
  PageReports reports;
  std::vector<std::jthread> workers;
  ShellHandlers handlers;
  handlers.on_invoke = test_commands(reports, workers);
  handlers.setup = [&]() -> Status {
    EXPECT_TRUE(pump_until([&] {
      return reports.has("ready") && capture.sink().contains("refused a page call from window other");
    }));
    shell.request_exit(0);
    return {};
  };
  ASSERT_TRUE(shell.run(std::move(handlers)).has_value());
  for (const auto& label : reports.windows_that_called) EXPECT_EQ(label, "main");
}

TEST(GtkShell, ThePanelWindowStartsHiddenAtItsSizeAndFollowsTheWorker) {
  ShellOptions options = test_options();
  // A 2 × 1 icon: one opaque red pixel, one half-transparent blue one.
  options.window_icon = TrayImage{2, 1, {0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0x80}};
  GtkWindowShell shell(std::move(options));
  PageReports reports;
  std::vector<std::jthread> workers;
  std::vector<std::string> window_events;
  ShellHandlers handlers;
  handlers.on_invoke = test_commands(reports, workers);
  handlers.on_window_event = [&](Window& window, WindowEvent& event) {
    if (auto* moved = std::get_if<Moved>(&event)) {
      window_events.push_back(
          fmt::format("{} moved to {},{}", window.label(), moved->position.x, moved->position.y));
    } else if (auto* close = std::get_if<CloseRequested>(&event)) {
      window_events.push_back(fmt::format("{} close requested", window.label()));
      close->refuse();
      (void)window.hide();
    }
  };
  handlers.setup = [&]() -> Status {
    auto main = shell.find_window("main");
    EXPECT_EQ(shell.find_window("settings"), nullptr);
    if (!main) return failure("no main window");
    GtkWindow* gtk = shell.gtk_window("main");
    EXPECT_EQ(main->is_visible(), false);
    EXPECT_FALSE(gtk_window_get_decorated(gtk));
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(gtk));
    EXPECT_EQ(main->inner_size(), (PhysicalSize{360, 640}));
    EXPECT_EQ(main->scale_factor(), 1.0);
    GdkPixbuf* icon = gtk_window_get_icon(gtk);
    EXPECT_NE(icon, nullptr) << "the window icon is not applied";
    if (icon != nullptr) {
      EXPECT_EQ(gdk_pixbuf_get_width(icon), 2);
      EXPECT_EQ(gdk_pixbuf_get_height(icon), 1);
      EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
      const guint8* pixels = gdk_pixbuf_read_pixels(icon);
      EXPECT_EQ(std::vector<guint8>(pixels, pixels + 8),
                (std::vector<guint8>{0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0x80}));
    }
    // The page loads and runs while the window is hidden.
    EXPECT_TRUE(pump_until([&] { return reports.has("ready"); }));

    const auto monitors = shell.monitors();
    EXPECT_TRUE(monitors.has_value());
    if (monitors && !monitors->empty()) {
      EXPECT_EQ(monitors->front().bounds, (PhysicalRect{{0, 0}, {1280, 800}}));
      EXPECT_EQ(monitors->front().work_area, (PhysicalRect{{0, 0}, {1280, 800}}));
    }

    EXPECT_TRUE(main->set_position({100, 60}).has_value());
    EXPECT_TRUE(main->show().has_value());
    EXPECT_TRUE(main->set_focus().has_value());
    EXPECT_EQ(main->is_visible(), true);
    EXPECT_TRUE(pump_until([&] { return main->outer_position() == PhysicalPosition{100, 60}; }));
    const auto monitor = main->current_monitor();
    EXPECT_TRUE(monitor && monitor->has_value());

    // A screenshot of the shown window holds the page, not an empty frame.
    // Looked at a few times a second, so the capture does not starve the drawing.
    auto next_look = std::chrono::steady_clock::now();
    EXPECT_TRUE(pump_until([&] {
      if (std::chrono::steady_clock::now() < next_look) return false;
      next_look = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
      return share_of_page_colour(gtk) > 0.5;
    }));

    // A new height is taken with the page's frame that fits it.
    EXPECT_TRUE(main->set_inner_size({360, 480}).has_value());
    shell.emit("test:height", "480");
    EXPECT_TRUE(pump_until([&] { return main->inner_size() == PhysicalSize{360, 480}; }));
    EXPECT_TRUE(main->set_position({300, 200}).has_value());
    EXPECT_TRUE(pump_until([&] { return !window_events.empty(); }));

    // Closing is refused and turned into hiding by the handler.
    gtk_window_close(gtk);
    EXPECT_TRUE(pump_until([&] { return main->is_visible() == false; }));
    EXPECT_NE(shell.find_window("main"), nullptr);
    shell.request_exit(0);
    return {};
  };
  ASSERT_TRUE(shell.run(std::move(handlers)).has_value());
  EXPECT_EQ(window_events, (std::vector<std::string>{"main moved to 300,200", "main close requested"}));
}

TEST(GtkShell, ExitRequestsCanBeHeldBackButARestartCannot) {
  GtkWindowShell shell(test_options());
  std::vector<std::string> events;
  ShellHandlers handlers;
  handlers.on_run_event = [&](RunEvent& event) {
    if (auto* request = std::get_if<ExitRequested>(&event)) {
      events.push_back(request->code() == kRestartExitCode ? "restart requested" : "exit requested");
      request->hold_back();
      if (events.size() == 1) shell.request_restart();
    } else if (auto* exit = std::get_if<Exit>(&event)) {
      events.push_back(fmt::format("exit {}", exit->code));
    }
  };
  handlers.setup = [&]() -> Status {
    // From another thread, as the shutdown routine asks.
    std::thread([&] { shell.request_exit(3); }).join();
    return {};
  };
  const auto code = shell.run(std::move(handlers));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, kRestartExitCode);
  EXPECT_EQ(events, (std::vector<std::string>{"exit requested", "restart requested",
                                              fmt::format("exit {}", kRestartExitCode)}));
  EXPECT_FALSE(shell.process_environment().executable.empty());
}

struct SecondStart {
  int reopened = 0;
  int status = -1;
};

// Runs the shell and, once it is up, the demo program as a second start of `app_id` with `extra_args`;
// gives how often the shell was asked to reopen and the demo's exit status.
SecondStart run_with_second_start(GtkWindowShell& shell, const std::string& app_id,
                                  std::vector<std::string> extra_args) {
  SecondStart seen;
  ShellHandlers handlers;
  handlers.on_run_event = [&](RunEvent& event) {
    if (std::holds_alternative<Reopen>(event)) ++seen.reopened;
  };
  handlers.setup = [&]() -> Status {
    const std::string program = OMBREL_TEST_BINARY_DIR "/ombrel_shell_demo";
    std::vector<const char*> argv = {program.c_str(), "--app-id", app_id.c_str()};
    for (const auto& arg : extra_args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    GPid pid = 0;
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, const_cast<char**>(argv.data()), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                       nullptr, &pid, &error)) {
      std::string message = error->message;
      g_error_free(error);
      return failure("could not start the second instance: " + message);
    }
    g_child_watch_add(
        pid,
        [](GPid child, gint status, gpointer out) {
          *static_cast<int*>(out) = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
          g_spawn_close_pid(child);
        },
        &seen.status);
    EXPECT_TRUE(pump_until([&] { return seen.reopened == 1 && seen.status != -1; }));
    shell.request_exit(0);
    return {};
  };
  const auto code = shell.run(std::move(handlers));
  EXPECT_TRUE(code.has_value()) << (code ? std::string() : code.error());
  return seen;
}

TEST(GtkShell, ASecondStartReopensTheRunningInstance) {
  ShellOptions options = test_options();
  const std::string app_id = options.application_id;
  GtkWindowShell shell(std::move(options));
  const SecondStart seen = run_with_second_start(shell, app_id, {});
  EXPECT_EQ(seen.reopened, 1);
  EXPECT_EQ(seen.status, 0);
}

// A start claims its instance before anything else; the shell then runs on that claim, and a second
// claim of the same id finds it taken and reopens the running one.
TEST(GtkShell, AClaimedInstanceIsTheShellsOwnAndASecondClaimReopensIt) {
  ShellOptions options = test_options();
  const std::string app_id = options.application_id;
  auto claim = InstanceClaim::claim(app_id);
  ASSERT_TRUE(claim.has_value()) << claim.error();
  EXPECT_FALSE((*claim)->remote());
  options.instance = *claim;
  GtkWindowShell shell(std::move(options));
  const SecondStart seen = run_with_second_start(shell, app_id, {"--claim-only"});
  EXPECT_EQ(seen.reopened, 1);
  // The demo ends with 0 only when its claim found the running instance.
  EXPECT_EQ(seen.status, 0);
}

// A start opens its windows before the loop runs, so the page loads while the program goes on starting;
// the calls the page makes meanwhile wait for set-up and are then answered, none refused.
TEST(GtkShell, WindowsOpenedBeforeTheRunLoadTheirPageAndItsEarlyCallsWaitForSetUp) {
  ShellOptions options = test_options();
  auto claim = InstanceClaim::claim(options.application_id);
  ASSERT_TRUE(claim.has_value()) << claim.error();
  options.instance = *claim;
  GtkWindowShell shell(std::move(options));
  ASSERT_TRUE(shell.open_windows().has_value());
  EXPECT_FALSE(shell.open_windows().has_value());
  WebKitWebView* const view = shell.web_view("main");
  ASSERT_NE(view, nullptr);
  // The rest of the start, while the page loads and runs its script.
  EXPECT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));

  PageReports reports;
  std::vector<std::jthread> workers;
  bool set_up = false;
  bool called_before_set_up = false;
  ShellHandlers handlers;
  handlers.on_invoke = [&, commands = test_commands(reports, workers)](const InvokeRequest& request,
                                                                       const InvokeReply& reply) {
    called_before_set_up = called_before_set_up || !set_up;
    return commands(request, reply);
  };
  handlers.setup = [&]() -> Status {
    EXPECT_EQ(shell.web_view("main"), view) << "the run opened other windows";
    shell.post_to_main([&] {
      EXPECT_TRUE(
          pump_until([&] { return reports.has("ready") && reports.has("echo") && reports.has("unknown"); }));
      shell.request_exit(0);
    });
    set_up = true;
    return {};
  };
  const auto code = shell.run(std::move(handlers));
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_FALSE(called_before_set_up);
  EXPECT_EQ(reports.values["echo"],
            json::parse(R"({"text":"héllo \"quoted\" \\ <tag>","list":[1,2.5,null,true]})"));
  EXPECT_EQ(reports.values["unknown"]["error"], "Command no_such_command not found");
}

TEST(GtkShell, AFailingSetUpEndsTheRunWithItsError) {
  GtkWindowShell shell(test_options());
  ShellHandlers handlers;
  handlers.setup = []() -> Status { return failure("could not create the tray menu"); };
  const auto code = shell.run(std::move(handlers));
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error(), "could not create the tray menu");
}

}  // namespace
}  // namespace ombrel::platform
