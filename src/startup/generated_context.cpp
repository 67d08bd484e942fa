/*
 * Gathers the application's build-time facts into one context and turns that context into the
 * window shell's options. generated_context has to run first: it makes sure the page document
 * exists and hashes the scripts, and the policy text is later assembled from those hashes. The
 * context only points at the asset table, so the table must outlive the context's use in
 * shell_options.
 */
#include "startup/generated_context.hpp"

#include <pthread.h>

#include <cmath>
#include <functional>

#include "config/builtins.hpp"
#include "core/crypto/digest.hpp"
#include "core/encoding/base64.hpp"
#include "core/identity.hpp"
#include "platform/page_security.hpp"

// The maker's update-signing key (a minisign public-key file, Base64); a release build sets its own
// with the CMake setting OMBREL_UPDATER_PUBLIC_KEY.
#ifndef OMBREL_UPDATER_PUBLIC_KEY
#define OMBREL_UPDATER_PUBLIC_KEY                                                                          \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEI3MjU2NDk3MkVBMDJBRQpSV1N1QXVweVNWWnlTMkdwcjZDY0" \
  "xHcURQeFdJVGI5ZVNGc2p4bEp2RUxKVWNmZnlyOHUyTWpLMgo="
#endif

namespace ombrel::startup {
namespace {

constexpr std::size_t kLargeStack = 8'388'608;
constexpr std::string_view kUpdaterManifest = "/storage/v1/object/public/downloads/updater/latest.json";

// A prefix test, so that a type with parameters, such as "text/javascript; charset=utf-8", counts
// as well.
bool is_script(const platform::Asset& asset) { return asset.media_type.starts_with("text/javascript"); }

// 'sha256-…' of the bytes as served.
std::string script_hash(std::string_view bytes) {
  // The page engine hashes what it receives and compares, so the bytes must be served exactly as
  // they stand in the table. The single quotes belong to the policy's syntax.
  const auto digest = core::sha256(bytes);
  return "'sha256-" + core::base64_encode(digest) + "'";
}

}  // namespace

std::vector<std::string> GeneratedContext::policy_hashes(std::string_view page) const {
  std::vector<std::string> hashes;
  // A page without an entry is no error; it gets the global hashes alone.
  if (const auto it = page_script_hashes.find(page); it != page_script_hashes.end()) hashes = it->second;
  hashes.insert(hashes.end(), global_script_hashes.begin(), global_script_hashes.end());
  return hashes;
}

std::string GeneratedContext::content_security_policy(std::string_view page) const {
  std::string policy(platform::kPanelContentSecurityPolicy);
  // The leading semicolon closes the last directive of the base policy. That base must not have a
  // script-src of its own, because a repeated directive is ignored. One hash A gives "; script-src
  // 'self' 'sha256-A'".
  policy += "; script-src 'self'";
  for (const auto& hash : policy_hashes(page)) policy += " " + hash;
  return policy;
}

UpdaterSettings updater_settings() {
  // The manifest path brings its own leading slash, so the base is joined as it is, with no
  // separator added.
  return {std::string(config::kBuiltinApiBase) + std::string(kUpdaterManifest), OMBREL_UPDATER_PUBLIC_KEY};
}

std::expected<GeneratedContext, std::string> generated_context(const platform::AssetTable& assets) {
  if (assets.find(kPageDocument) == nullptr) {
    return std::unexpected(std::string("the page table holds no ") + std::string(kPageDocument));
  }
  GeneratedContext context;
  context.product_name = std::string(identity::kProductName);
  context.version = std::string(identity::kVersion);
  context.identifier = std::string(identity::kAppIdentifier);
  // The window starts hidden and does not take the focus when shown. Its label must stay equal to
  // the bridge label in shell_options, which is a separate literal.
  context.main_window = platform::WindowSpec{.label = "main",
                                             .title = std::string(identity::kProductName),
                                             .page = std::string(kPageDocument),
                                             .inner_size = {360, 640},
                                             .visible = false,
                                             .decorated = false,
                                             .transparent = true,
                                             .resizable = false,
                                             .skip_taskbar = true,
                                             .focus_on_show = false};
  for (const auto& asset : assets.assets()) {
    if (is_script(asset)) context.global_script_hashes.push_back(script_hash(asset.bytes));
  }
  // The document has no inline script or style of its own.
  context.page_script_hashes.emplace(std::string(kPageDocument), std::vector<std::string>{});
  // Borrowed, not copied: the caller keeps the table alive.
  context.assets = &assets;
  context.updater = updater_settings();
  context.window_icon = default_window_icon();
  return context;
}

bool run_on_large_stack(const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  // If the size is refused, no thread is started at all; work that needs the large stack would
  // otherwise run on the default one.
  const bool sized = pthread_attr_setstacksize(&attributes, kLargeStack) == 0;
  pthread_t thread;
  // The thread gets a pointer to the caller's own function object, not a copy. The const_cast only
  // satisfies the void* parameter, and the thread casts back to const. An exception must not leave
  // the work, since it cannot cross to the waiting caller.
  const bool started = sized && pthread_create(
                                    &thread, &attributes,
                                    [](void* argument) -> void* {
                                      (*static_cast<const std::function<void()>*>(argument))();
                                      return nullptr;
                                    },
                                    const_cast<std::function<void()>*>(&work)) == 0;
  // The attributes are needed only for the creation, so they are released here whether or not it
  // succeeded.
  pthread_attr_destroy(&attributes);
  if (!started) return false;
  // The join also keeps the pointer given to the thread valid, as the caller's object cannot go
  // away before the work is done.
  pthread_join(thread, nullptr);
  return true;
}

platform::ShellOptions shell_options(const GeneratedContext& context, std::vector<std::string> arguments) {
  platform::ShellOptions options;
  options.application_id = context.identifier;
  options.arguments = std::move(arguments);
  options.windows.push_back(context.main_window);
  // Dereferenced without a test, so the context must come from generated_context; a default-made
  // one holds a null pointer here.
  options.assets = *context.assets;
  options.content_security_policy = context.content_security_policy(kPageDocument);
  options.bridge_window_label = "main";
  options.window_icon = context.window_icon;
#ifdef OMBREL_DEVELOPER_BUILD
  options.developer_extras = true;
#endif
  return options;
}

platform::TrayImage default_window_icon() {
  constexpr std::uint32_t kSize = 32;
  platform::TrayImage image{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      // Samples at pixel centres: columns 15 and 16 become 15.5 and 16.5, equally far from the
      // middle at 16, which keeps the figure symmetric.
      const double cx = x + 0.5;
      const double cy = y + 0.5;
      // Light blue ground, a dark round figure, two white eyes.
      std::array<std::uint8_t, 3> colour{0xBF, 0xE3, 0xF7};
      // Later tests paint over earlier ones, so the eyes have to come after the body.
      if (std::hypot(cx - 16, cy - 17) <= 11) colour = {0x1E, 0x22, 0x2B};
      for (const double eye_x : {12.0, 20.0}) {
        // Scaling by the half-axes 2 and 2.6 turns the ellipse test into a unit circle. For the
        // left eye, pixel (11, 14) gives about 0.06 + 0.04, inside and white; pixel (9, 14) gives
        // over 1.5 and stays dark.
        const double u = (cx - eye_x) / 2.0;
        const double v = (cy - 15) / 2.6;
        if (u * u + v * v <= 1) colour = {0xFF, 0xFF, 0xFF};
      }
      // Rows follow one another with four bytes a pixel: x = 1, y = 2 starts at (2 * 32 + 1) * 4 =
      // 260.
      const std::size_t at = (static_cast<std::size_t>(y) * kSize + x) * 4;
      image.rgba[at] = colour[0];
      image.rgba[at + 1] = colour[1];
      image.rgba[at + 2] = colour[2];
      image.rgba[at + 3] = 0xFF;
    }
  }
  return image;
}

}  // namespace ombrel::startup
