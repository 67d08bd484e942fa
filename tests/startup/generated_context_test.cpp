/*
 * Builds the window and policy context from a table of page assets and checks what is derived from
 * it. The first test uses the embedded panel; the policy, refusal and updater tests use a small
 * fixed table, so the expected script hash can be computed here. The context is then turned into
 * shell options, which must carry the same identifier, icon and policy.
 */
#include "startup/generated_context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include "config/config.hpp"
#include "core/crypto/digest.hpp"
#include "core/encoding/base64.hpp"
#include "platform/panel_assets.hpp"

namespace ombrel::startup {
namespace {

// The hash covers these exact bytes, the final newline included.
constexpr std::string_view kScript = "import{a}from'./x.js';a();\n";
constexpr platform::Asset kAssets[] = {
    {"/index.html", "text/html; charset=utf-8", "<!doctype html><div id=root></div>"},
    {"/assets/index-BweCIW2D.js", "text/javascript; charset=utf-8", kScript},
    {"/assets/index-C7wpVcgQ.css", "text/css; charset=utf-8", "body{}"},
};

TEST(GeneratedContext, DeclaresTheHiddenPanelWindowAndTheIdentity) {
  const auto context = generated_context(assets::panel());
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->product_name, "Ombrel Worker");
  EXPECT_FALSE(context->identifier.empty());
  const auto& window = context->main_window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Ombrel Worker");
  EXPECT_EQ(window.page, "/index.html");
  EXPECT_EQ(window.inner_size, (platform::LogicalSize{360, 640}));
  EXPECT_FALSE(window.visible);
  EXPECT_FALSE(window.focus_on_show);
  EXPECT_FALSE(window.decorated);
  EXPECT_FALSE(window.resizable);
  EXPECT_TRUE(window.skip_taskbar);
  const auto options = shell_options(*context, {"--x"});
  EXPECT_EQ(options.application_id, context->identifier);
  EXPECT_EQ(options.bridge_window_label, "main");
  ASSERT_EQ(options.windows.size(), 1U);
  EXPECT_EQ(options.arguments, (std::vector<std::string>{"--x"}));
  EXPECT_EQ(options.window_icon, context->window_icon);
}

TEST(GeneratedContext, ThePolicyCarriesTheHashOfTheServedScript) {
  const platform::AssetTable table(kAssets);
  const auto context = generated_context(table);
  ASSERT_TRUE(context.has_value());
  // A policy hash source is the base64 of the raw 32-byte digest, not of its hex text, in single
  // quotes.
  const std::string hash = "'sha256-" + core::base64_encode(core::sha256(kScript)) + "'";
  EXPECT_EQ(context->global_script_hashes, (std::vector<std::string>{hash}));
  EXPECT_EQ(context->policy_hashes("/index.html"), (std::vector<std::string>{hash}));
  const std::string policy = context->content_security_policy("/index.html");
  EXPECT_TRUE(policy.starts_with("default-src 'self'; ")) << policy;
  EXPECT_TRUE(policy.ends_with("; script-src 'self' " + hash)) << policy;
  EXPECT_EQ(shell_options(*context, {}).content_security_policy, policy);
}

TEST(GeneratedContext, RefusesATableWithoutThePageDocument) {
  // Index 2 is the stylesheet, so the table is not empty but has no page document.
  const platform::Asset only_css[] = {kAssets[2]};
  const auto context = generated_context(platform::AssetTable(only_css));
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error(), "the page table holds no /index.html");
}

TEST(GeneratedContext, TheUpdaterAddressIsFixedAtBuildTime) {
  const auto context = generated_context(platform::AssetTable(kAssets));
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->updater.endpoint, std::string(config::defaults().api_base) +
                                           "/storage/v1/object/public/downloads/updater/latest.json");
  EXPECT_EQ(context->updater.public_key.size(), 152U);
  // The configured key is a whole key file in base64, so it is decoded before its comment line can
  // be read.
  const auto key_file = core::base64_decode(context->updater.public_key);
  ASSERT_TRUE(key_file.has_value());
  EXPECT_TRUE(
      std::string(key_file->begin(), key_file->end()).starts_with("untrusted comment: minisign public key"));
}

TEST(GeneratedContext, TheDefaultWindowIconIsAnOpaque32PixelSquare) {
  const auto icon = default_window_icon();
  ASSERT_EQ(icon.width, 32U);
  // 32 x 32 pixels at 4 bytes each make 4096.
  ASSERT_EQ(icon.rgba.size(), 4096U);
  // Alpha is the fourth byte of a pixel, so the walk visits 3, 7, 11 and so on up to 4095.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) ASSERT_EQ(icon.rgba[i], 255);
  // Row 16, column 16 is pixel 528, whose red byte is at 2112; it is compared with the red byte of
  // the top left corner.
  EXPECT_NE(icon.rgba[0], icon.rgba[(16 * 32 + 16) * 4]);  // the figure stands out of the ground
}

TEST(GeneratedContext, IsBuiltOnALargeStack) {
  std::size_t stack = 0;
  // A failed assertion inside the lambda returns from the lambda alone; the size then stays 0 and
  // the last check fails too.
  ASSERT_TRUE(run_on_large_stack([&] {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  }));
  // 8 MiB, as 8 x 1024 x 1024.
  EXPECT_GE(stack, 8'388'608U);
}

}  // namespace
}  // namespace ombrel::startup
