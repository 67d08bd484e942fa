// The program's own window shell, panel page, bridge, command table and state push on a virtual display:
// the embedded page loads in WebKitGTK, shows the pairing screen of an unpaired worker, follows a push,
// and gets a refused argument back as its error. Only the long-lived tasks are stand-ins (no engine, no
// backend). Without a display the test skips.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/identity.hpp"
#include "fakes/engine/engine_pool.hpp"
#include "platform/gtk/gtk_window_shell.hpp"
#include "platform/panel_assets.hpp"
#include "startup/generated_context.hpp"
#include "startup/panel_bridge.hpp"
#include "startup/startup.hpp"
#include "support/app_harness.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"

namespace ombrel::startup {
namespace {

using namespace std::chrono_literals;
using Answer = std::promise<std::optional<std::string>>;

// Runs an async function body in the page and hands back its value as JSON text; call it off the main
// thread. Nothing when the page did not answer within the deadline or the script failed. A loaded
// machine can keep WebKit's page process waiting for many seconds, so an answer gets a minute.
std::optional<std::string> run_in_page(platform::GtkWindowShell& shell, std::string body,
                                       std::chrono::milliseconds deadline = 60s) {
  auto answer = std::make_shared<Answer>();
  auto future = answer->get_future();
  shell.post_to_main([&shell, body = std::move(body), answer] {
    WebKitWebView* view = shell.web_view("main");
    if (view == nullptr) {
      answer->set_value(std::nullopt);
      return;
    }
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Answer>> held(static_cast<std::shared_ptr<Answer>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            g_clear_error(&error);
            (*held)->set_value(std::nullopt);
            return;
          }
          char* json = jsc_value_to_json(value, 0);
          (*held)->set_value(json ? std::optional<std::string>(json)
                                  : std::optional<std::string>("undefined"));
          g_free(json);
          g_object_unref(value);
        },
        new std::shared_ptr<Answer>(answer));
  });
  if (future.wait_for(deadline) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Asks again and again, each time briefly: a call made while the page is still loading may go unanswered.
bool page_shows(platform::GtkWindowShell& shell, const std::string& condition) {
  return ombrel::testing::eventually(
      [&] { return run_in_page(shell, "return Boolean(" + condition + ");", 10s) == "true"; }, 120s);
}

TEST(PanelSmoke, TheRealPageShowsPairingFollowsAPushAndGetsRefusals) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0' || !gtk_init_check(nullptr, nullptr)) {
    GTEST_SKIP() << "no display";
  }

  auto context = generated_context(assets::panel());
  ASSERT_TRUE(context.has_value()) << context.error();
  platform::ShellOptions options = shell_options(*context, {});
  options.application_id = std::string(identity::kAppIdentifier) + ".smoke" + std::to_string(::getpid());
  platform::GtkWindowShell shell(std::move(options));

  ombrel::testing::ScratchDir data;
  auto store = std::make_shared<fakes::FakeKeychainStore>();
  keychain::Keychain keychain(store, core::real_clock(), std::string(identity::kAppIdentifier));
  platform::fakes::FakeOpener opener;
  platform::fakes::FakeFileDialog file_dialog(&shell);
  platform::fakes::FakePowerManager power;
  app::testing::FakeProcessControl process;
  fakes::FakeEnginePool engines(1);
  app::Runtime runtime;

  const config::Config settings = config::defaults();
  auto state = worker::new_state(settings,
                                 api::make_api_client(settings.api_base, std::nullopt, settings.anon_key,
                                                      nullptr, std::make_shared<api::ApiServices>()),
                                 core::real_clock(), data.path());
  auto recorder = std::make_shared<app::testing::Recorder>();
  app::Collaborators collaborators = app::testing::recording_collaborators(recorder);
  collaborators.push_state = push_state;
  collaborators.push_changed_state = push_changed_state;
  collaborators.invoke = invoke_handler;
  app::Services services{&shell, &opener, &file_dialog, &power, &keychain, &runtime, &process};
  auto guard = std::make_shared<core::Guarded<awake::KeepAwake>>(power);
  const app::AppHandle app =
      make_app(services, app::testing::short_timings(), std::move(collaborators),
               app::AppParts{std::make_shared<core::Guarded<worker::WorkerState>>(std::move(state)),
                             engines.pool(), std::move(guard)});

  std::optional<std::string> screen_from_get_state;
  std::optional<std::string> refusal;
  bool showed_pairing = false;
  // What the page held when the pairing screen did not show, with the error screen's details if it
  // showed that (they are only reachable through its copy button).
  std::string page_held;
  bool followed_push = false;
  std::jthread driver([&] {
    showed_pairing = page_shows(shell, R"(document.querySelector('[data-screen="pairing"]'))");
    if (!showed_pairing) {
      page_held = run_in_page(shell, R"(
            let details = "";
            const copy = [...document.querySelectorAll("button")].find((b) => b.textContent === "Copy details");
            if (copy) {
              Object.defineProperty(navigator, "clipboard",
                {value: {writeText: async (text) => { details = text; }}, configurable: true});
              // The button hands the text over within its click.
              copy.click();
            }
            return document.readyState + " " + document.body.textContent.slice(0, 2000) + " " + details;)")
                      .value_or("(no answer)");
    }
    screen_from_get_state =
        run_in_page(shell, R"(return (await window.ombrel.invoke("get_state", {})).screen;)");
    refusal = run_in_page(shell, R"(
      try { await window.ombrel.invoke("set_paused", {paused: "yes"}); return "resolved"; }
      catch (error) { return String(error); })");

    app->worker_state->lock()->panel.pairing_error = "E_PAIRING_INVALID";
    push_state(app);
    followed_push = page_shows(shell, R"(document.body.innerText.includes("That code did not match"))");

    app->quitting.store(true);
    shell.request_exit(0);
  });
  const auto status = run_shell(app, std::nullopt, std::nullopt);
  driver.join();
  runtime.stop();

  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(showed_pairing) << "the pairing screen did not show; the page held: " << page_held;
  EXPECT_EQ(screen_from_get_state, R"("pairing")");
  EXPECT_EQ(
      refusal,
      R"("invalid args `paused` for command `set_paused`: invalid type: string \"yes\", expected a boolean")");
  EXPECT_TRUE(followed_push) << "the pushed pairing error did not show";
  EXPECT_FALSE(app->worker_state->read()->run.paused);
}

}  // namespace
}  // namespace ombrel::startup
