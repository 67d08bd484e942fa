// The worker's real panel on the virtual display, for the tests of this folder: its window shell, page,
// bridge, command table and state push, and the ways a test asks the page and the window what they show.
#pragma once

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/panel_reveal.hpp"
#include "core/identity.hpp"
#include "fakes/engine/engine_pool.hpp"
#include "platform/gtk/gtk_window_shell.hpp"
#include "startup/generated_context.hpp"
#include "startup/panel_bridge.hpp"
#include "startup/startup.hpp"
#include "support/app_harness.hpp"
#include "support/keychain_wait.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"

namespace ombrel::startup {

using Answer = std::promise<std::optional<std::string>>;

// Runs an async function body in the page and hands back its value as JSON text; call it off the main
// thread. Nothing when the page did not answer within the deadline or the script failed. A loaded
// machine can keep WebKit's page process waiting for many seconds, so an answer gets a minute.
inline std::optional<std::string> run_in_page(platform::GtkWindowShell& shell, std::string body,
                                              std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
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
inline bool page_shows(platform::GtkWindowShell& shell, const std::string& condition) {
  return ombrel::testing::eventually(
      [&] {
        return run_in_page(shell, "return Boolean(" + condition + ");", std::chrono::seconds(10)) == "true";
      },
      std::chrono::seconds(120));
}

// The panel window's inner height, asked on the main thread; 0 when it can't be read.
inline std::uint32_t window_height(platform::GtkWindowShell& shell) {
  auto answer = std::make_shared<std::promise<std::uint32_t>>();
  auto future = answer->get_future();
  shell.post_to_main([&shell, answer] {
    const auto window = shell.find_window("main");
    const auto size = window ? window->inner_size() : platform::Result<platform::PhysicalSize>{};
    answer->set_value(size ? size->height : 0);
  });
  return future.wait_for(std::chrono::seconds(60)) == std::future_status::ready ? future.get() : 0;
}

// Presses and releases keys on the panel's web view as the keyboard would (through GTK, so the page gets
// the browser's own key handling, text entry and Tab included); call it off the main thread.
inline void type_keys(platform::GtkWindowShell& shell, const std::vector<guint>& keyvals) {
  std::promise<void> done;
  shell.post_to_main([&] {
    GtkWidget* view = GTK_WIDGET(shell.web_view("main"));
    GdkWindow* window = gtk_widget_get_window(view);
    GdkDisplay* display = gtk_widget_get_display(view);
    gtk_widget_grab_focus(view);
    for (const guint keyval : keyvals) {
      GdkKeymapKey* keys = nullptr;
      gint count = 0;
      guint16 keycode = 0;
      if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) &&
          count > 0) {
        keycode = static_cast<guint16>(keys[0].keycode);
      }
      g_free(keys);
      for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(window));
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        event->key.hardware_keycode = keycode;
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        gtk_main_do_event(event);
        gdk_event_free(event);
      }
    }
    done.set_value();
  });
  done.get_future().wait();
}

// Makes the worker a paired one that has seen its onboarding, is online and has pulled once: its panel
// shows the main panel. Before the panel runs, or followed by a push.
inline void make_paired(const app::AppHandle& app) {
  auto state = app->worker_state->lock();
  worker::begin_pairing(*state, "dt_smoke");
  state->config.onboarding_seen = true;
  state->run.offline = false;
  state->intake.first_pull_done = true;
  state->needs.loading = false;
  state->resumes.kit_received = true;
}

// Shows the panel as a second start does, once its page has drawn; call it off the main thread. Whether
// it shows, its window in view and focused (keys typed then reach it as a person's would), within the
// deadline.
inline bool show_panel(platform::GtkWindowShell& shell, const app::AppHandle& app) {
  shell.post_to_main([app] { app::show_panel_once_drawn(app); });
  return ombrel::testing::eventually([&] { return app->panel_visible.load(); }, std::chrono::seconds(120)) &&
         page_shows(shell, "document.hasFocus()");
}

using InvokeHandler =
    std::function<bool(const app::AppHandle&, const platform::InvokeRequest&, const platform::InvokeReply&)>;

// The worker's real panel on the virtual display: its window shell, page, bridge, command table and state
// push, with stand-ins for the long-lived tasks. `api_base` is where the backend client calls; `invoke`
// runs the page's commands.
class RealPanel {
 public:
  RealPanel(const GeneratedContext& context, std::string api_base, InvokeHandler invoke = invoke_handler)
      : shell_(options(context)),
        keychain_(store_, core::real_clock(), std::string(identity::kAppIdentifier),
                  ombrel::testing::keychain_wait(core::real_clock())),
        file_dialog_(&shell_),
        engines_(1) {
    config::Config settings = config::defaults();
    std::shared_ptr<api::HttpTransport> http;
    if (!api_base.empty()) {
      settings.api_base = std::move(api_base);
      http = api::make_http_client(api::shared_http_settings()).value();
    }
    auto state =
        worker::new_state(settings,
                          api::make_api_client(settings.api_base, std::nullopt, settings.anon_key,
                                               std::move(http), std::make_shared<api::ApiServices>()),
                          core::real_clock(), data_.path());
    app::Collaborators collaborators = app::testing::recording_collaborators(recorder_);
    collaborators.push_state = push_state;
    collaborators.push_changed_state = push_changed_state;
    collaborators.invoke = std::move(invoke);
    app::Services services{&shell_, &opener_, &file_dialog_, &power_, &keychain_, &runtime_, &process_};
    auto guard = std::make_shared<core::Guarded<awake::KeepAwake>>(power_);
    app_ = make_app(services, app::testing::short_timings(), std::move(collaborators),
                    app::AppParts{std::make_shared<core::Guarded<worker::WorkerState>>(std::move(state)),
                                  engines_.pool(), std::move(guard)});
  }
  ~RealPanel() { runtime_.stop(); }
  RealPanel(const RealPanel&) = delete;
  RealPanel& operator=(const RealPanel&) = delete;

  platform::GtkWindowShell& shell() { return shell_; }
  const app::AppHandle& app() const { return app_; }

  // Runs the program on this thread while `drive` runs on another; `drive` ends it by returning.
  platform::Result<std::int32_t> run(const std::function<void()>& drive) {
    std::jthread driver([&] {
      drive();
      app_->quitting.store(true);
      shell_.request_exit(0);
    });
    return run_shell(app_, std::nullopt, std::nullopt);
  }

 private:
  static platform::ShellOptions options(const GeneratedContext& context) {
    platform::ShellOptions options = shell_options(context, {});
    options.application_id = std::string(identity::kAppIdentifier) + ".smoke" + std::to_string(::getpid());
    return options;
  }

  platform::GtkWindowShell shell_;
  ombrel::testing::ScratchDir data_;
  std::shared_ptr<fakes::FakeKeychainStore> store_ = std::make_shared<fakes::FakeKeychainStore>();
  keychain::Keychain keychain_;
  platform::fakes::FakeOpener opener_;
  platform::fakes::FakeFileDialog file_dialog_;
  platform::fakes::FakePowerManager power_;
  app::testing::FakeProcessControl process_;
  fakes::FakeEnginePool engines_;
  app::Runtime runtime_;
  std::shared_ptr<app::testing::Recorder> recorder_ = std::make_shared<app::testing::Recorder>();
  app::AppHandle app_;
};

inline bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0' && gtk_init_check(nullptr, nullptr);
}

}  // namespace ombrel::startup
