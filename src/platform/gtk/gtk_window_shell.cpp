#include "platform/gtk/gtk_window_shell.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "core/log/log.hpp"
#include "platform/glib_handles.hpp"
#include "platform/gtk/page_bridge.hpp"
#include "platform/gtk/shell_window.hpp"
#include "platform/main_context.hpp"
#include "platform/process_detail.hpp"
#include "platform/sni/status_notifier_item.hpp"

namespace ombrel::platform {
namespace {

std::filesystem::path own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

// The web processes WebKit starts inherit this environment. The panel's scripts are small and mostly
// still: run by the interpreter alone, the script engine's compilers and the code they write never take
// resident memory in a process that lives as long as the worker. Its small heap is marked by one thread:
// the interpreter leaves more garbage, and each collection woke a helper thread per core. Someone's own
// settings are kept. WebKit's system-wide memory watch polls /proc every 5 s from this process for as long
// as the worker runs, to tell web processes to drop caches; the one small page is not worth it, and the
// web process still watches its own footprint.
void keep_web_processes_lean() {
  ::setenv("JSC_useJIT", "0", 0);
  ::setenv("JSC_numberOfGCMarkers", "1", 0);
  ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
}

// The application object for this id, not yet registered. It changes the environment: the program makes
// it first thing (through the instance claim), before it has threads of its own.
Result<GtkApplication*> new_application(const std::string& application_id) {
  if (!g_application_id_is_valid(application_id.c_str())) {
    return failure("invalid application id " + application_id);
  }
  keep_web_processes_lean();
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_DEFAULT_FLAGS | G_APPLICATION_ALLOW_REPLACEMENT);
  if (const char* replace = std::getenv(kReplaceInstanceVariable); replace && *replace) {
    // A restart: take over from the process that just left, even if the bus still lists it.
    ::unsetenv(kReplaceInstanceVariable);
    flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_REPLACE);
  }
  return gtk_application_new(application_id.c_str(), flags);
}

// A pixbuf of its own holding the image; nothing for an image whose pixels don't match its size.
GObjectPtr<GdkPixbuf> pixbuf_of(const TrayImage& image) {
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  if (image.width == 0 || image.height == 0 || image.rgba.size() != row * image.height) return {};
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GObjectPtr<GdkPixbuf> pixbuf(
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(row)));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

Result<std::shared_ptr<InstanceClaim>> InstanceClaim::claim(const std::string& application_id) {
  // The first instance sets GTK up as it registers, which needs a display.
  if (!gtk_init_check(nullptr, nullptr)) return failure("no display to show windows on");
  auto app = new_application(application_id);
  if (!app) return std::unexpected(app.error());
  auto claimed = std::shared_ptr<InstanceClaim>(new InstanceClaim(*app, false));
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(*app), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return failure("could not register " + application_id + " on the session bus: " + message);
  }
  if (g_application_get_is_remote(G_APPLICATION(*app))) {
    claimed->remote_ = true;
    // Activates the running instance and waits until the bus has the message.
    g_application_run(G_APPLICATION(*app), 0, nullptr);
  }
  return claimed;
}

InstanceClaim::~InstanceClaim() { g_object_unref(app_); }

GtkWindowShell::GtkWindowShell(ShellOptions options)
    : options_(std::move(options)), environment_{own_executable(), options_.arguments} {}

GtkWindowShell::~GtkWindowShell() {
  for (unsigned source : signal_sources_) g_source_remove(source);
  trays_.clear();
  windows_.clear();
  bridge_.reset();
  if (context_) g_object_unref(context_);
  if (app_) g_object_unref(app_);
}

Status GtkWindowShell::attach_application() {
  if (app_) return {};
  if (!gtk_init_check(nullptr, nullptr)) return failure("no display to show windows on");
  if (const auto& claim = options_.instance) {
    const char* claimed_id = g_application_get_application_id(G_APPLICATION(claim->app_));
    if (claim->remote_ || claimed_id == nullptr || options_.application_id != claimed_id) {
      return failure("the instance claimed is not this application's own");
    }
    app_ = GTK_APPLICATION(g_object_ref(claim->app_));
    return {};
  }
  auto app = new_application(options_.application_id);
  if (!app) return std::unexpected(app.error());
  app_ = *app;
  return {};
}

Status GtkWindowShell::open_windows() {
  if (ran_ || !windows_.empty()) return failure("the windows are open already");
  // Windows may be added to the application only once it is registered, which the claim does.
  if (!options_.instance) return failure("the instance is not claimed");
  main_thread_ = std::this_thread::get_id();
  if (auto attached = attach_application(); !attached) return attached;
  if (auto created = create_windows(); !created) {
    windows_.clear();
    return created;
  }
  return {};
}

Result<std::int32_t> GtkWindowShell::run(ShellHandlers handlers) {
  if (ran_) return failure("the window shell runs only once");
  ran_ = true;
  main_thread_ = std::this_thread::get_id();
  handlers_ = std::move(handlers);
  if (auto attached = attach_application(); !attached) return std::unexpected(attached.error());
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<GtkWindowShell*>(self)->on_activate();
                   }),
                   this);

  // A polite request to end (log-out, kill, Ctrl-C) goes the way of every exit request.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources_.push_back(g_unix_signal_add(
        signal,
        [](gpointer self) -> gboolean {
          static_cast<GtkWindowShell*>(self)->deliver_exit_request(std::nullopt);
          return G_SOURCE_CONTINUE;
        },
        this));
  }

  const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
  if (setup_error_) return failure(*setup_error_);
  if (!activated_) return status;  // another instance runs: it was asked to show itself
  return exit_code_;
}

void GtkWindowShell::on_activate() {
  if (activated_) {
    RunEvent event{Reopen{}};
    if (handlers_.on_run_event) handlers_.on_run_event(event);
    return;
  }
  activated_ = true;
  // The tray, not a window, keeps the application alive.
  g_application_hold(G_APPLICATION(app_));
  if (windows_.empty()) {
    if (auto status = create_windows(); !status) {
      setup_error_ = status.error();
      g_application_quit(G_APPLICATION(app_));
      return;
    }
  }
  if (handlers_.setup) {
    if (auto status = handlers_.setup(); !status) {
      setup_error_ = status.error();
      g_application_quit(G_APPLICATION(app_));
      return;
    }
  }
  calls_open_ = true;
  for (auto& call : std::exchange(waiting_calls_, {})) deliver_call(std::move(call.request), call.reply);
}

void GtkWindowShell::deliver_call(InvokeRequest request, const InvokeReply& reply) {
  // A call the page makes before the run waits for set-up, and so does every call after one that waits,
  // so that the page's calls are answered in order.
  if (!calls_open_ && (!ran_ || !waiting_calls_.empty())) {
    waiting_calls_.push_back(WaitingCall{std::move(request), reply});
    return;
  }
  const bool handled = handlers_.on_invoke && handlers_.on_invoke(request, reply);
  if (!handled) reply.reject(fmt::format("Command {} not found", request.command));
}

Status GtkWindowShell::create_windows() {
  // Pages keep nothing on disk: the page comes from the program, and its storage lives with the process.
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
  context_ = webkit_web_context_new_with_website_data_manager(data.get());
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  bridge_ = std::make_unique<PageBridge>(*this, context_);
  const GObjectPtr<GdkPixbuf> icon =
      options_.window_icon ? pixbuf_of(*options_.window_icon) : GObjectPtr<GdkPixbuf>();
  for (const WindowSpec& spec : options_.windows) {
    if (windows_.contains(spec.label)) return failure("two windows are labelled " + spec.label);
    GObjectPtr<WebKitUserContentManager> content(bridge_->content_manager_for(spec.label));
    auto window = std::make_shared<ShellWindow>(*this, spec, context_, content.get());
    if (icon) gtk_window_set_icon(window->gtk_window(), icon.get());
    bridge_->guard(window->web_view(), spec.label);
    gtk_application_add_window(app_, window->gtk_window());
    windows_.emplace(spec.label, std::move(window));
  }
  return {};
}

void GtkWindowShell::post_to_main(std::function<void()> task) { post_to_default_context(std::move(task)); }

bool GtkWindowShell::is_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }

void GtkWindowShell::emit(std::string event, std::string payload_json) {
  post_to_main([this, event = std::move(event), payload = std::move(payload_json)] {
    for (const auto& [label, window] : windows_) {
      if (window->web_view()) PageBridge::emit(window->web_view(), event, payload);
    }
  });
}

void GtkWindowShell::request_exit(std::int32_t code) {
  post_to_main([this, code] { deliver_exit_request(code); });
}

void GtkWindowShell::request_restart() {
  post_to_main([this] { deliver_exit_request(kRestartExitCode); });
}

void GtkWindowShell::deliver_exit_request(std::optional<std::int32_t> code) {
  if (quitting_ || !app_) return;
  RunEvent event{ExitRequested{code}};
  if (handlers_.on_run_event) handlers_.on_run_event(event);
  if (std::get<ExitRequested>(event).held_back()) return;
  quit_with(code.value_or(0));
}

void GtkWindowShell::quit_with(std::int32_t code) {
  quitting_ = true;
  exit_code_ = code;
  RunEvent event{Exit{code}};
  if (handlers_.on_run_event) handlers_.on_run_event(event);
  g_application_release(G_APPLICATION(app_));
  g_application_quit(G_APPLICATION(app_));
}

ProcessEnvironment GtkWindowShell::process_environment() const { return environment_; }

std::shared_ptr<Window> GtkWindowShell::find_window(std::string_view label) {
  if (!is_main_thread()) return nullptr;
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result<std::vector<Monitor>> GtkWindowShell::monitors() const {
  if (!is_main_thread()) return failure("window calls belong on the main thread");
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return failure("no display");
  std::vector<Monitor> out;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) out.push_back(describe_monitor(monitor));
  }
  return out;
}

Result<std::shared_ptr<StatusIcon>> GtkWindowShell::create_tray(TraySpec spec) {
  if (!is_main_thread()) return failure("tray calls belong on the main thread");
  if (trays_.contains(spec.id)) return failure("a tray icon with the id " + spec.id + " exists");
  auto tray = StatusNotifierItem::create(std::move(spec));
  if (!tray) return std::unexpected(tray.error());
  trays_.emplace(std::string((*tray)->id()), *tray);
  return std::shared_ptr<StatusIcon>(*tray);
}

std::shared_ptr<StatusIcon> GtkWindowShell::find_tray(std::string_view id) {
  if (!is_main_thread()) return nullptr;
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

GtkWindow* GtkWindowShell::gtk_window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->gtk_window();
}

WebKitWebView* GtkWindowShell::web_view(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->web_view();
}

void GtkWindowShell::deliver_window_event(ShellWindow& window, WindowEvent& event) {
  if (handlers_.on_window_event) handlers_.on_window_event(window, event);
}

void GtkWindowShell::window_closed(std::string_view label) {
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

}  // namespace ombrel::platform
