// A hand-run demo of the real window shell: the panel page in its hidden window, the tray icon with the
// worker's menu (a left click shows or hides the panel, "Quit" ends it). Started again, it shows the panel
// of the running one and ends. With --claim-only it only claims the instance: it ends with 0 when another
// process held it (and was asked to show itself), 2 when the claim was its own, 1 when it failed.
//
//   ombrel_shell_demo [--app-id ID] [--claim-only]
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/gtk/gtk_window_shell.hpp"
#include "platform/page_security.hpp"
#include "platform/panel_assets.hpp"

namespace {

using namespace ombrel::platform;

// A filled disc, drawn in alpha only.
TrayImage disc_icon() {
  TrayImage image{44, 44, std::vector<std::uint8_t>(44 * 44 * 4, 0)};
  for (int y = 0; y < 44; ++y) {
    for (int x = 0; x < 44; ++x) {
      const double d = std::hypot(x + 0.5 - 22, y + 0.5 - 22);
      image.rgba[static_cast<std::size_t>((y * 44 + x) * 4 + 3)] = d <= 16 ? 255 : 0;
    }
  }
  return image;
}

void toggle_panel(WindowShell& shell) {
  auto panel = shell.find_window("main");
  if (!panel) return;
  if (panel->is_visible().value_or(false)) {
    (void)panel->hide();
  } else {
    (void)panel->show();
    (void)panel->set_focus();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string app_id = "com.ombrel.worker.demo";
  bool claim_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--app-id") == 0 && i + 1 < argc) app_id = argv[i + 1];
    if (std::strcmp(argv[i], "--claim-only") == 0) claim_only = true;
  }
  if (claim_only) {
    const auto claim = InstanceClaim::claim(app_id);
    if (!claim) {
      std::fprintf(stderr, "ombrel_shell_demo: %s\n", claim.error().c_str());
      return 1;
    }
    return (*claim)->remote() ? 0 : 2;
  }
  ShellOptions options;
  options.application_id = app_id;
  options.windows.push_back(WindowSpec{.label = "main", .title = "Ombrel Worker"});
  options.assets = ombrel::assets::panel();
  options.content_security_policy = kPanelContentSecurityPolicy;
  GtkWindowShell shell(std::move(options));

  std::shared_ptr<StatusIcon> tray;
  ShellHandlers handlers;
  handlers.setup = [&]() -> Status {
    TraySpec spec;
    spec.id = "ombrel";
    spec.title = "Ombrel Worker";
    spec.icon = disc_icon();
    spec.icon_is_template = true;
    spec.tooltip = "Ombrel worker";
    spec.menu = {{"pause", "Pause"},
                 {"resume", "Resume"},
                 {"web", "Open web app"},
                 {"add_resume", "Add resume…"},
                 {"quit", "Quit Ombrel Worker"}};
    spec.on_click = [&](const TrayClick& click) {
      if (click.button == MouseButton::Left && click.state == MouseButtonState::Up) toggle_panel(shell);
    };
    spec.on_menu = [&](std::string_view id) {
      std::printf("menu: %.*s\n", static_cast<int>(id.size()), id.data());
      if (id == "quit") shell.request_exit(0);
    };
    auto created = shell.create_tray(std::move(spec));
    if (!created) return std::unexpected(created.error());
    tray = *created;
    return {};
  };
  handlers.on_run_event = [&](RunEvent& event) {
    if (std::holds_alternative<Reopen>(event)) toggle_panel(shell);
  };
  handlers.on_window_event = [](Window& window, WindowEvent& event) {
    if (auto* close = std::get_if<CloseRequested>(&event)) {
      close->refuse();
      (void)window.hide();
    }
  };
  handlers.on_invoke = [](const InvokeRequest&, const InvokeReply&) { return false; };
  const auto code = shell.run(std::move(handlers));
  if (!code) {
    std::fprintf(stderr, "ombrel_shell_demo: %s\n", code.error().c_str());
    return 1;
  }
  if (*code == kRestartExitCode) restart_now(shell.process_environment());
  return *code;
}
