// The window shell on GTK 3 and WebKitGTK: one instance per user through GtkApplication, web-view windows
// that show pages from a built-in asset table under ombrel://localhost/, the page bridge and the tray.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/asset_table.hpp"
#include "platform/window_shell.hpp"

using GtkApplication = struct _GtkApplication;
using GtkWindow = struct _GtkWindow;
using WebKitWebView = struct _WebKitWebView;
using WebKitWebContext = struct _WebKitWebContext;

namespace ombrel::platform {

// The page origin every window shows; calls and navigations are accepted only from it.
inline constexpr std::string_view kPageScheme = "ombrel";
inline constexpr std::string_view kPageOrigin = "ombrel://localhost";

struct WindowSpec {
  std::string label;
  std::string title;
  std::string page = "/";  // path on the page origin
  LogicalSize inner_size{360, 640};
  bool visible = false;
  bool decorated = false;
  bool transparent = true;  // where the desktop composites windows
  bool resizable = false;
  bool skip_taskbar = true;
  bool focus_on_show = false;
};

class InstanceClaim;

struct ShellOptions {
  std::string application_id;  // reverse-domain; also the single-instance name on the session bus
  std::shared_ptr<InstanceClaim> instance;  // claimed before start-up; none: run() claims it
  std::vector<std::string> arguments;       // the program's arguments, for a restart
  std::vector<WindowSpec> windows;
  AssetTable assets;
  std::string content_security_policy;       // sent with every HTML document
  std::string bridge_window_label = "main";  // the only window whose page may call commands
  bool developer_extras = false;             // the web inspector; developer builds only
  std::optional<TrayImage> window_icon;      // every window's icon (RGBA, rows from the top)
};

// This user's one instance of the application, claimed on the session bus. A start claims it before it
// does anything else: when another process holds it, that one is asked to show itself (its "reopen") and
// this start ends, having touched nothing.
class InstanceClaim {
 public:
  // Registers the application id on the session bus; needs a display, as the shell does.
  static Result<std::shared_ptr<InstanceClaim>> claim(const std::string& application_id);
  ~InstanceClaim();
  InstanceClaim(const InstanceClaim&) = delete;
  InstanceClaim& operator=(const InstanceClaim&) = delete;

  // Another process holds the id and has been asked to show itself.
  bool remote() const { return remote_; }

 private:
  friend class GtkWindowShell;
  InstanceClaim(GtkApplication* app, bool remote) : app_(app), remote_(remote) {}
  GtkApplication* app_;
  bool remote_;
};

class ShellWindow;
class PageBridge;
class StatusNotifierItem;

class GtkWindowShell final : public WindowShell {
 public:
  explicit GtkWindowShell(ShellOptions options);
  ~GtkWindowShell() override;
  GtkWindowShell(const GtkWindowShell&) = delete;
  GtkWindowShell& operator=(const GtkWindowShell&) = delete;

  // Creates the windows and starts loading their pages before the loop runs, on the thread that will run
  // it, so that the pages load while the program goes on starting; run() then uses the same windows. A
  // call a page makes before run() has set the application up waits for that. Needs the claimed
  // instance (a second start opens no window); an error leaves run() to create the windows itself.
  Status open_windows();

  // After kRestartExitCode the caller starts anew with restart_now(process_environment()).
  Result<std::int32_t> run(ShellHandlers handlers) override;
  void post_to_main(std::function<void()> task) override;
  bool is_main_thread() const override;
  void emit(std::string event, std::string payload_json) override;
  void request_exit(std::int32_t code) override;
  void request_restart() override;
  ProcessEnvironment process_environment() const override;
  std::shared_ptr<Window> find_window(std::string_view label) override;
  Result<std::vector<Monitor>> monitors() const override;
  Result<std::shared_ptr<StatusIcon>> create_tray(TraySpec spec) override;
  std::shared_ptr<StatusIcon> find_tray(std::string_view id) override;

  // The toolkit objects of a window, for tests and screenshots (main thread).
  GtkWindow* gtk_window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;

 private:
  friend class ShellWindow;
  friend class PageBridge;

  // A page's call that came before the application was set up.
  struct WaitingCall {
    InvokeRequest request;
    InvokeReply reply;
  };

  Status attach_application();
  void on_activate();
  Status create_windows();
  // Runs the invoke handler for a page's call, or keeps the call until set-up has run when it came before
  // the run (the windows opened early) or behind one that waits.
  void deliver_call(InvokeRequest request, const InvokeReply& reply);
  void deliver_exit_request(std::optional<std::int32_t> code);
  void quit_with(std::int32_t code);
  void deliver_window_event(ShellWindow& window, WindowEvent& event);
  void window_closed(std::string_view label);

  ShellOptions options_;
  ProcessEnvironment environment_;
  ShellHandlers handlers_;
  std::atomic<std::thread::id> main_thread_{};
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<PageBridge> bridge_;
  std::map<std::string, std::shared_ptr<ShellWindow>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<StatusNotifierItem>, std::less<>> trays_;
  bool activated_ = false;
  bool ran_ = false;
  // Set once set-up has run and the calls that waited for it were answered.
  bool calls_open_ = false;
  std::vector<WaitingCall> waiting_calls_;
  bool quitting_ = false;
  std::optional<std::string> setup_error_;
  std::int32_t exit_code_ = 0;
  std::vector<unsigned> signal_sources_;
};

}  // namespace ombrel::platform
