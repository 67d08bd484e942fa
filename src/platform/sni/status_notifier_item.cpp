/*
 * Publishes a tray icon and its menu on the session bus and announces it to whichever tray host is
 * running. start() builds the menu, exports the item, then requests a bus name and watches for the
 * host; try_register() waits until the name, the host and the menu are all there. Hosts read state
 * through property() and send clicks to on_method(), while the setters change spec_ and emit a
 * signal so that hosts read again. Callbacks hold a plain pointer to the object, so the destructor
 * has to detach every one of them.
 */
#include "platform/sni/status_notifier_item.hpp"

#include <fmt/format.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>

#include "core/log/log.hpp"
#include "platform/glib_handles.hpp"
#include "platform/sni/icon_pixmap.hpp"

namespace ombrel::platform {
namespace {

constexpr const char* kInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemIdKey = "ombrel-item-id";

constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

GDBusInterfaceInfo* interface_info() {
  // Parsed on the first call and kept for the life of the process, so the interface pointer taken
  // from it stays valid.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node ? node->interfaces[0] : nullptr;
}

// dbusmenu reads "_" as the mark of an access key; a plain underscore is written twice.
std::string menu_label(std::string_view text) {
  // "save_as" becomes "save__as", which the menu shows with one underscore.
  std::string out;
  for (char c : text) {
    if (c == '_') out.push_back('_');
    out.push_back(c);
  }
  return out;
}

GVariantPtr empty_pixmaps() {
  // With no elements to infer a type from, the array has to be given its element type.
  return sink_variant(g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0));
}

// Tells apart several items of one process: with process id 4242 the bus names end in -4242-1,
// -4242-2 and so on.
std::atomic<int> next_item_number{1};

}  // namespace

StatusNotifierItem::StatusNotifierItem(TraySpec spec) : spec_(std::move(spec)) {
  bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), next_item_number.fetch_add(1));
}

// On failure the half-built object is destroyed here, which is why the destructor tests most
// fields before releasing them.
Result<std::shared_ptr<StatusNotifierItem>> StatusNotifierItem::create(TraySpec spec) {
  std::shared_ptr<StatusNotifierItem> tray(new StatusNotifierItem(std::move(spec)));
  if (auto status = tray->start(); !status) return std::unexpected(status.error());
  return tray;
}

Status StatusNotifierItem::start() {
  // The menu first: it exists even when no host ever shows it.
  menu_root_ = dbusmenu_menuitem_new();
  for (const TrayMenuItem& entry : spec_.menu) {
    // Ids are the keys of items_ and of the setters, so a duplicate would leave one of the two
    // entries out of reach.
    if (items_.contains(entry.id)) return failure("two tray menu items have the id " + entry.id);
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (!item) return failure("could not create the tray menu item " + entry.id);
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(entry.text).c_str());
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
    // The item owns this copy of the id and frees it with g_free, so the activation handler
    // doesn't depend on spec_.menu.
    g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(+[](DbusmenuMenuitem* activated, guint, gpointer self) {
                       auto* tray = static_cast<StatusNotifierItem*>(self);
                       const char* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(activated), kItemIdKey));
                       if (id && tray->spec_.on_menu) tray->spec_.on_menu(id);
                     }),
                     this);
    dbusmenu_menuitem_child_append(menu_root_, item);
    // items_ keeps borrowed pointers, valid for as long as menu_root_ holds its children.
    items_.emplace(entry.id, item);
    g_object_unref(item);  // the root holds it
  }

  GErrorSlot error;
  connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (!connection_) {
    log::warn(log::target::kTray, "no session bus, so the tray icon can't be shown: {}", error.message());
    // A missing session bus counts as success: the object works without an icon, the setters still
    // update spec_ and the menu, and emit_signal() does nothing.
    return {};
  }
  menu_server_ = dbusmenu_server_new(kStatusNotifierMenuPath);
  dbusmenu_server_set_root(menu_server_, menu_root_);

  static const GDBusInterfaceVTable vtable{
      &StatusNotifierItem::on_method, &StatusNotifierItem::on_get_property, nullptr, {}};
  GErrorSlot export_error;
  // Exported before the name is requested, so a host that sees the name also finds the object
  // behind it.
  object_id_ = g_dbus_connection_register_object(connection_, kStatusNotifierItemPath, interface_info(),
                                                 &vtable, this, nullptr, export_error.out());
  if (object_id_ == 0) return failure("could not publish the tray icon: " + export_error.message());

  cancellable_ = g_cancellable_new();
  // The name arrives later, through the main loop. Either this callback or the watcher's may come
  // first, so both call try_register().
  owner_id_ = g_bus_own_name_on_connection(
      connection_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, gpointer self) {
        auto* tray = static_cast<StatusNotifierItem*>(self);
        tray->name_acquired_ = true;
        tray->try_register();
      },
      +[](GDBusConnection*, const char* name, gpointer) {
        log::warn(log::target::kTray, "lost the tray icon's bus name {}", name);
      },
      this, nullptr);
  // The watch stays on for the object's whole life: a host that restarts is seen as a new
  // appearance, and the icon registers again.
  watch_id_ = g_bus_watch_name_on_connection(
      connection_, kStatusNotifierWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, gpointer self) {
        auto* tray = static_cast<StatusNotifierItem*>(self);
        tray->watcher_present_ = true;
        tray->try_register();
      },
      +[](GDBusConnection*, const char*, gpointer self) {
        auto* tray = static_cast<StatusNotifierItem*>(self);
        if (tray->watcher_present_)
          log::info(log::target::kTray, "the tray host went away; the icon waits for the next one");
        tray->watcher_present_ = false;
        tray->registered_ = false;
      },
      this, nullptr);
  return {};
}

// Cancelling comes first: replies still under way then end as cancelled, and their callbacks
// return before they touch this object. Next the timer, watch, name and exported object go, while
// connection_ is still held. The items' handlers are disconnected before menu_root_ is released,
// because the root is what keeps those items alive.
StatusNotifierItem::~StatusNotifierItem() {
  if (cancellable_) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (menu_retry_) {
    g_source_destroy(menu_retry_);
    g_source_unref(menu_retry_);
  }
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (owner_id_) g_bus_unown_name(owner_id_);
  if (object_id_) g_dbus_connection_unregister_object(connection_, object_id_);
  for (auto& [id, item] : items_) g_signal_handlers_disconnect_by_data(item, this);
  if (menu_server_) g_object_unref(menu_server_);
  if (menu_root_) g_object_unref(menu_root_);
  if (connection_) g_object_unref(connection_);
}

// Called whenever one of the conditions may have changed: name acquired, host appeared, menu check
// answered or retry due. Calls that come too early return without effect, and a later event tries
// again.
void StatusNotifierItem::try_register() {
  if (!name_acquired_ || !watcher_present_) return;
  // Registering before the menu object answers could make a host read a menu that isn't there yet.
  // Once set, the flag stays set, so later hosts are registered without another check.
  if (!menu_published_) {
    check_menu_published();
    return;
  }
  const GVariantPtr arguments = sink_variant(g_variant_new("(s)", bus_name_.c_str()));
  g_dbus_connection_call(
      connection_, kStatusNotifierWatcherName, "/StatusNotifierWatcher", kStatusNotifierWatcherName,
      "RegisterStatusNotifierItem", arguments.get(), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancellable_,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        GErrorSlot error;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        // Has to stay ahead of any use of self: after a cancellation the object may already be
        // gone.
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        auto* tray = static_cast<StatusNotifierItem*>(self);
        if (!reply) {
          log::info(log::target::kTray, "the tray host did not take the icon: {}", error.message());
          return;
        }
        tray->registered_ = true;
        log::debug(log::target::kTray, "the tray icon is registered with the tray host");
      },
      this);
}

// Sends a property read to this connection's own bus name. A reply proves that the menu object is
// exported and reachable in the way a host would reach it.
void StatusNotifierItem::check_menu_published() {
  // Keeps a single chain of checks going: a host that appears during a request or a pending retry
  // must not start a second one.
  if (menu_check_pending_ || menu_retry_) return;
  menu_check_pending_ = true;
  const GVariantPtr arguments = sink_variant(g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"));
  g_dbus_connection_call(
      connection_, g_dbus_connection_get_unique_name(connection_), kStatusNotifierMenuPath,
      "org.freedesktop.DBus.Properties", "Get", arguments.get(), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, cancellable_,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        GErrorSlot error;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        auto* tray = static_cast<StatusNotifierItem*>(self);
        // Cleared before either branch, since retry_menu_check() leads back to
        // check_menu_published(), which returns at once while it is set.
        tray->menu_check_pending_ = false;
        if (reply) {
          tray->menu_published_ = true;
          tray->try_register();
        } else {
          tray->retry_menu_check();
        }
      },
      this);
}

// Spaces the checks 20 ms apart and gives up 5 s after the first failed one. If that failure came
// at 2.0 s, a failure at 6.9 s schedules another check and one at 7.0 s ends the wait.
void StatusNotifierItem::retry_menu_check() {
  constexpr gint64 kMenuWaitUs = 5 * G_USEC_PER_SEC;
  constexpr unsigned kMenuCheckIntervalMs = 20;
  const gint64 now = g_get_monotonic_time();
  // Zero means that no check has failed yet; the start is set once and not moved by later
  // failures.
  if (menu_checks_since_ == 0) menu_checks_since_ = now;
  if (now - menu_checks_since_ >= kMenuWaitUs) {
    log::info(log::target::kTray, "the tray menu was not published in time; the icon registers without it");
    // Set although the menu never answered, so that try_register() passes its test and an icon
    // without a menu still appears.
    menu_published_ = true;
    try_register();
    return;
  }
  menu_retry_ = g_timeout_source_new(kMenuCheckIntervalMs);
  g_source_set_callback(
      menu_retry_,
      +[](gpointer self) -> gboolean {
        auto* tray = static_cast<StatusNotifierItem*>(self);
        // Drops the creation reference and clears the field before trying again;
        // check_menu_published() would otherwise take the retry as still pending. Returning
        // G_SOURCE_REMOVE ends the source itself.
        g_source_unref(tray->menu_retry_);
        tray->menu_retry_ = nullptr;
        tray->try_register();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  // A null thread default stands for the global default context, which g_source_attach accepts.
  g_source_attach(menu_retry_, g_main_context_get_thread_default());
}

void StatusNotifierItem::emit_signal(const char* name, const GVariantPtr& parameters) {
  if (!connection_) return;
  // The null destination broadcasts the signal to every listener. Most of these signals carry no
  // value; a host reads the property again to learn what changed.
  g_dbus_connection_emit_signal(connection_, nullptr, kStatusNotifierItemPath, kInterface, name,
                                parameters.get(), nullptr);
}

// Builds the picture anew on each read, so a changed icon or template flag needs no cache to be
// cleared. A picture with a wrong size, or with no pixels, becomes an empty list.
GVariantPtr StatusNotifierItem::pixmap() const {
  const TrayImage shown = spec_.icon_is_template ? render_template_for_panel(spec_.icon) : spec_.icon;
  const std::vector<std::uint8_t> argb = to_network_argb(shown);
  if (argb.empty()) return empty_pixmaps();
  // The array copies the bytes, so argb may go away when the function returns.
  const GVariantPtr bytes =
      sink_variant(g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  const GVariantPtr entry = sink_variant(g_variant_new("(ii@ay)", static_cast<gint32>(shown.width),
                                                       static_cast<gint32>(shown.height), bytes.get()));
  GVariant* entries[] = {entry.get()};
  return sink_variant(g_variant_new_array(G_VARIANT_TYPE("(iiay)"), entries, 1));
}

// Answers straight from spec_, so a read after a setter's signal gets the new value. Unknown names
// return null, which on_get_property() turns into a D-Bus error.
GVariantPtr StatusNotifierItem::property(const char* name) const {
  const std::string_view n(name);
  if (n == "Category") return sink_variant(g_variant_new_string("ApplicationStatus"));
  if (n == "Id") return sink_variant(g_variant_new_string(spec_.id.c_str()));
  if (n == "Title") return sink_variant(g_variant_new_string(spec_.title.c_str()));
  if (n == "Status") return sink_variant(g_variant_new_string("Active"));
  if (n == "WindowId") return sink_variant(g_variant_new_int32(0));
  if (n == "IconPixmap") return pixmap();
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps();
  if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
      n == "AttentionMovieName") {
    return sink_variant(g_variant_new_string(""));
  }
  if (n == "ToolTip") {
    const GVariantPtr no_pixmaps = empty_pixmaps();
    // The fields are icon name, icon pixmaps, title and description; the text goes in as the
    // title.
    return sink_variant(g_variant_new("(s@a(iiay)ss)", "", no_pixmaps.get(), spec_.tooltip.c_str(), ""));
  }
  if (n == "ItemIsMenu") return sink_variant(g_variant_new_boolean(FALSE));
  if (n == "Menu") return sink_variant(g_variant_new_object_path(kStatusNotifierMenuPath));
  return nullptr;
}

GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                              const char* name, GError** error, gpointer self) {
  GVariantPtr value = static_cast<StatusNotifierItem*>(self)->property(name);
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  // GDBus takes over the reference it is given, floating or not.
  return value.release();
}

void StatusNotifierItem::on_method(GDBusConnection*, const char*, const char*, const char*,
                                   const char* method, GVariant* parameters,
                                   GDBusMethodInvocation* invocation, gpointer self) {
  auto* tray = static_cast<StatusNotifierItem*>(self);
  const std::string_view m(method);
  if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") {
    gint32 x = 0;
    gint32 y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    // Answers before on_click runs, so the host doesn't wait for the handler. This also uses up
    // the invocation, so each path replies exactly once.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The host shows the exported menu itself; Activate is the primary click, released.
    if (m == "ContextMenu" || !tray->spec_.on_click) return;
    const TrayClick click{
        m == "Activate" ? MouseButton::Left : MouseButton::Middle, MouseButtonState::Up, {x, y}};
    tray->spec_.on_click(click);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);  // Scroll: nothing to scroll
}

Status StatusNotifierItem::set_icon(TrayImage icon) {
  // Refused before anything is stored, so the picture shown so far stays in place.
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return failure("the icon's pixels do not match its size");
  }
  spec_.icon = std::move(icon);
  emit_signal("NewIcon");
  return {};
}

Status StatusNotifierItem::set_icon_as_template(bool is_template) {
  // An unchanged flag sends no signal, which spares hosts a needless read of the pixmap.
  if (spec_.icon_is_template == is_template) return {};
  spec_.icon_is_template = is_template;
  emit_signal("NewIcon");
  return {};
}

Status StatusNotifierItem::set_tooltip(std::string text) {
  spec_.tooltip = std::move(text);
  emit_signal("NewToolTip");
  return {};
}

DbusmenuMenuitem* StatusNotifierItem::find_item(std::string_view item_id) const {
  auto it = items_.find(item_id);
  return it == items_.end() ? nullptr : it->second;
}

Status StatusNotifierItem::set_menu_item_text(std::string_view item_id, std::string text) {
  DbusmenuMenuitem* item = find_item(item_id);
  if (!item) return failure(fmt::format("no tray menu item {}", item_id));
  // The menu server passes the property change on to hosts, so no item signal is sent here. The
  // menu gets the escaped label, while spec_ keeps the plain text.
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(text).c_str());
  for (auto& entry : spec_.menu) {
    // start() refuses duplicate ids, so at most one entry matches and text is moved from only
    // once.
    if (entry.id == item_id) entry.text = std::move(text);
  }
  return {};
}

Status StatusNotifierItem::set_menu_item_enabled(std::string_view item_id, bool enabled) {
  DbusmenuMenuitem* item = find_item(item_id);
  if (!item) return failure(fmt::format("no tray menu item {}", item_id));
  dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
  // Keeps spec_.menu in step with the live menu item.
  for (auto& entry : spec_.menu) {
    if (entry.id == item_id) entry.enabled = enabled;
  }
  return {};
}

}  // namespace ombrel::platform
