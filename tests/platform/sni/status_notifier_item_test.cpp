// The tray icon as a StatusNotifierItem on a private session bus, seen by a stand-in tray host.
#include "platform/sni/status_notifier_item.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/platform/bus_peer.hpp"
#include "fakes/platform/main_loop.hpp"
#include "platform/sni/icon_pixmap.hpp"

namespace ombrel::platform {
namespace {

using testing::BusPeer;
using testing::menu_id_of;
using testing::pump_until;

// The buffer starts as all zeros and the loop writes only every fourth byte from index 3, so the
// picture is black at one alpha throughout. solid(2, 255) gives 16 bytes with 255 at 3, 7, 11 and
// 15.
TrayImage solid(std::uint32_t size, std::uint8_t alpha) {
  TrayImage image{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4, 0)};
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = alpha;
  return image;
}

// Waits for a call from the peer while this thread serves the item.
Result<GVariantPtr> await(std::future<Result<GVariantPtr>> pending) {
  // The zero wait only polls the future, so the main loop keeps running between looks. A blocking
  // get() here would stop the very thread that has to answer the call.
  pump_until([&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // pump_until can also end because its time ran out, so the future is asked once more; get() on
  // one that is not ready would block with nobody serving the item.
  if (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return failure("no reply in time");
  return pending.get();
}

// The first pixmap of a property reply (v containing a(iiay)): width, height and bytes.
std::tuple<int, int, std::vector<std::uint8_t>> first_pixmap(const GVariantPtr& reply) {
  GVariant* boxed = nullptr;
  // Reading "v" hands back a new reference to the inner value, which `pixmaps` then owns and
  // releases.
  g_variant_get(reply.get(), "(v)", &boxed);
  GVariantPtr pixmaps(boxed);
  // An empty array has no child 0 to read, so an item without a pixmap comes back as 0, 0 and no
  // bytes.
  if (g_variant_n_children(pixmaps.get()) == 0) return {0, 0, {}};
  GVariantPtr entry(g_variant_get_child_value(pixmaps.get(), 0));
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes_value = nullptr;
  // "@ay" yields the byte array as a value of its own instead of an iterator, so the next lines
  // can read it in one piece.
  g_variant_get(entry.get(), "(ii@ay)", &width, &height, &bytes_value);
  GVariantPtr bytes(bytes_value);
  gsize size = 0;
  // The pointer leads into memory owned by `bytes`, so the data is copied into the vector before
  // that reference goes away.
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes.get(), &size, 1));
  return {width, height, std::vector<std::uint8_t>(data, data + size)};
}

// The handlers keep references to both vectors, so a caller must declare these before the tray and
// keep them until it is gone.
TraySpec worker_tray(std::vector<TrayClick>& clicks, std::vector<std::string>& chosen) {
  TraySpec spec;
  spec.id = "ombrel";
  spec.title = "Ombrel Worker";
  spec.icon = solid(44, 255);
  spec.tooltip = "Ombrel worker";
  spec.menu = {{"pause", "Pause"},
               {"resume", "Resume"},
               {"web", "Open web app"},
               {"add_resume", "Add resume…"},
               {"quit", "Quit Ombrel Worker"}};
  spec.on_click = [&clicks](const TrayClick& click) { clicks.push_back(click); };
  spec.on_menu = [&chosen](std::string_view id) { chosen.emplace_back(id); };
  return spec;
}

TEST(StatusNotifierItem, RunsWithoutATrayHostAndRegistersWhenOneAppears) {
  std::vector<TrayClick> clicks;
  std::vector<std::string> chosen;
  auto tray = StatusNotifierItem::create(worker_tray(clicks, chosen));
  ASSERT_TRUE(tray.has_value()) << tray.error();
  BusPeer host;
  // No host yet: the item is there, just not registered anywhere.
  auto title = await(
      host.property((*tray)->bus_name(), kStatusNotifierItemPath, "org.kde.StatusNotifierItem", "Title"));
  ASSERT_TRUE(title.has_value()) << title.error();
  // Asked only after the Title reply, so the item is known to be served on the bus while it is
  // still unregistered.
  EXPECT_FALSE((*tray)->registered());

  host.start_watcher();
  // Word of the new watcher arrives through the main loop, so registration is pumped for and not
  // expected at once.
  EXPECT_TRUE(pump_until([&] { return (*tray)->registered(); }));
  EXPECT_EQ(host.registered_items(), std::vector<std::string>{(*tray)->bus_name()});
}

TEST(StatusNotifierItem, HostActionsReachTheHandlersAndChangesReachTheHost) {
  std::vector<TrayClick> clicks;
  std::vector<std::string> chosen;
  BusPeer host;
  // Here the watcher is up before the item is created, the reverse of the order in the test above.
  host.start_watcher();
  auto created = StatusNotifierItem::create(worker_tray(clicks, chosen));
  ASSERT_TRUE(created.has_value()) << created.error();
  auto& tray = **created;
  ASSERT_TRUE(pump_until([&] { return tray.registered(); }));
  const std::string item = tray.bus_name();

  // A left click on the icon.
  ASSERT_TRUE(await(host.call(item, kStatusNotifierItemPath, "org.kde.StatusNotifierItem", "Activate",
                              g_variant_new("(ii)", 10, 20)))
                  .has_value());
  // Checked straight after the awaited reply, with no more pumping: the click handler has to have
  // run by then.
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].button, MouseButton::Left);
  // Activate carries only the two coordinates, so Left and Up are filled in by the item.
  EXPECT_EQ(clicks[0].state, MouseButtonState::Up);
  EXPECT_EQ(clicks[0].position, (PhysicalPosition{10, 20}));

  // A choice in the exported menu.
  auto layout = await(host.call(item, kStatusNotifierMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))));
  ASSERT_TRUE(layout.has_value()) << layout.error();
  // The numeric ids are the item's own choice, so the entry is looked up by its label. Id 0 is the
  // root of a dbusmenu layout, hence the check for a higher one.
  const int quit = menu_id_of(*layout, "Quit Ombrel Worker");
  ASSERT_GT(quit, 0);
  ASSERT_TRUE(await(host.call(item, kStatusNotifierMenuPath, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", quit, "clicked", g_variant_new_int32(0), 0u)))
                  .has_value());
  // The reply to Event may come before the handler has run, so the choice is waited for. What
  // arrives is the id from the TraySpec, not the label or the menu number.
  EXPECT_TRUE(pump_until([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});

  // A changed menu text is what the host reads next.
  ASSERT_TRUE(tray.set_menu_item_text("add_resume", "⚠ Add resume… (needed to continue)").has_value());
  auto relabelled = await(host.call(item, kStatusNotifierMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))));
  ASSERT_TRUE(relabelled.has_value());
  EXPECT_GT(menu_id_of(*relabelled, "⚠ Add resume… (needed to continue)"), 0);
  // An unknown id has to be reported as an error, not added as a new entry.
  EXPECT_FALSE(tray.set_menu_item_text("missing", "x").has_value());

  // A new icon replaces the pixmap, in network-order ARGB.
  TrayImage red{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
  ASSERT_TRUE(tray.set_icon(red).has_value());
  auto pixmap =
      await(host.property(item, kStatusNotifierItemPath, "org.kde.StatusNotifierItem", "IconPixmap"));
  ASSERT_TRUE(pixmap.has_value()) << pixmap.error();
  const auto [width, height, bytes] = first_pixmap(*pixmap);
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 1);
  // Alpha moves from last to first in each pixel: red 255,0,0,255 becomes 255,255,0,0, and
  // half-clear blue 0,0,255,128 becomes 128,0,0,255. The colours are not scaled by alpha.
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{255, 255, 0, 0, 128, 0, 0, 255}));
  // A 2 by 2 picture needs 16 bytes, so one with three is refused.
  EXPECT_FALSE(tray.set_icon(TrayImage{2, 2, {1, 2, 3}}).has_value());

  ASSERT_TRUE(tray.set_tooltip("Ombrel worker is paused").has_value());
  auto tooltip = await(host.property(item, kStatusNotifierItemPath, "org.kde.StatusNotifierItem", "ToolTip"));
  ASSERT_TRUE(tooltip.has_value());
  GVariant* boxed = nullptr;
  g_variant_get(tooltip->get(), "(v)", &boxed);
  GVariantPtr value(boxed);
  // The ToolTip struct holds icon name, pixmaps, title and description in that order, so child 2
  // is the title.
  GVariantPtr title(g_variant_get_child_value(value.get(), 2));
  EXPECT_STREQ(g_variant_get_string(title.get(), nullptr), "Ombrel worker is paused");
}

TEST(TrayPixmaps, TemplatePicturesBecomeALightGlyphWithADarkRim) {
  TrayImage image{3, 3, std::vector<std::uint8_t>(36, 0)};
  // Pixel 4 is row 1, column 1 (1 * 3 + 1), so its alpha sits at byte 19.
  image.rgba[4 * 4 + 3] = 255;  // the centre pixel, black and opaque
  const TrayImage shown = render_template_for_panel(image);
  auto pixel = [&](int x, int y) {
    const auto i = static_cast<std::size_t>((y * 3 + x) * 4);
    return std::vector<int>{shown.rgba[i], shown.rgba[i + 1], shown.rgba[i + 2], shown.rgba[i + 3]};
  };
  EXPECT_EQ(pixel(1, 1), (std::vector<int>{240, 240, 240, 255}));  // the glyph, light
  // The corner touches the centre only diagonally, so the rim has to cover diagonal neighbours
  // too. 153 of 255 is an alpha of 0.6.
  EXPECT_EQ(pixel(0, 0), (std::vector<int>{32, 32, 32, 153}));     // its rim, dark and half clear
  // One byte can't fill 2 by 2 pixels: the renderer hands such a picture back unchanged, while the
  // ARGB conversion returns nothing.
  EXPECT_EQ(render_template_for_panel(TrayImage{2, 2, {1}}).rgba, (std::vector<std::uint8_t>{1}));
  EXPECT_TRUE(to_network_argb(TrayImage{2, 2, {1}}).empty());
}

}  // namespace
}  // namespace ombrel::platform
