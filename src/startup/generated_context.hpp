// What the application is, fixed when it is built: its identity, its one window, the security policy of
// its page, the page files, the self-updater's settings and its window icon.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/asset_table.hpp"
#include "platform/gtk/gtk_window_shell.hpp"
#include "platform/status_icon.hpp"

namespace ombrel::startup {

inline constexpr std::string_view kPackageName = "ombrel-worker";
inline constexpr std::string_view kDescription =
    "Ombrel worker — applies to picked jobs on your own computer, at human pace.";
// Where the page's own document lives in the asset table.
inline constexpr std::string_view kPageDocument = "/index.html";

struct UpdaterSettings {
  // The release manifest in the backend's public storage; fixed when the application is built.
  std::string endpoint;
  // A minisign public-key file, Base64-encoded.
  std::string public_key;
};

struct GeneratedContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  platform::WindowSpec main_window;
  // Script hashes every page may run ('sha256-…' source expressions), and each page's own.
  std::vector<std::string> global_script_hashes;
  std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes;
  const platform::AssetTable* assets = nullptr;
  UpdaterSettings updater;
  // 32 x 32 RGBA, fully opaque.
  platform::TrayImage window_icon;

  // The policy hashes of a page: its own and the global ones.
  std::vector<std::string> policy_hashes(std::string_view page) const;
  // The Content-Security-Policy of an HTML page: the page policy with its script directive.
  std::string content_security_policy(std::string_view page) const;
};

// The self-updater's feed and key, fixed when the application is built.
UpdaterSettings updater_settings();

// Builds the context from the page's asset table; an error when the table has no page document.
std::expected<GeneratedContext, std::string> generated_context(const platform::AssetTable& assets);

// Runs `work` on a thread with an 8 MiB stack and waits for it; false when the thread can't be started.
bool run_on_large_stack(const std::function<void()>& work);

// The real shell's options for the context, with the program's arguments for a restart.
platform::ShellOptions shell_options(const GeneratedContext& context, std::vector<std::string> arguments);

// The default window icon: a dark figure with two white eyes on a light blue square.
platform::TrayImage default_window_icon();

}  // namespace ombrel::startup
