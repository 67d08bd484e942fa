// The tray icon as a StatusNotifierItem on the session bus, with its menu exported by libdbusmenu.
//
// The item registers with the StatusNotifierWatcher (the tray host's registry) and registers again whenever
// a watcher appears later; without any host it simply waits. Created and used on the main thread.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/glib_handles.hpp"
#include "platform/status_icon.hpp"

using DbusmenuServer = struct _DbusmenuServer;
using DbusmenuMenuitem = struct _DbusmenuMenuitem;

namespace ombrel::platform {

inline constexpr const char* kStatusNotifierItemPath = "/StatusNotifierItem";
inline constexpr const char* kStatusNotifierMenuPath = "/MenuBar";
inline constexpr const char* kStatusNotifierWatcherName = "org.kde.StatusNotifierWatcher";

class StatusNotifierItem final : public StatusIcon {
 public:
  static Result<std::shared_ptr<StatusNotifierItem>> create(TraySpec spec);
  ~StatusNotifierItem() override;
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  std::string_view id() const override { return spec_.id; }
  Status set_icon(TrayImage icon) override;
  Status set_icon_as_template(bool is_template) override;
  Status set_tooltip(std::string text) override;
  Status set_menu_item_text(std::string_view item_id, std::string text) override;
  Status set_menu_item_enabled(std::string_view item_id, bool enabled) override;

  // The well-known name the item is published under ("org.kde.StatusNotifierItem-<pid>-<n>").
  const std::string& bus_name() const { return bus_name_; }
  // Whether a watcher has accepted the item.
  bool registered() const { return registered_; }

 private:
  explicit StatusNotifierItem(TraySpec spec);
  Status start();
  void try_register();
  // Asks our own menu object for its version; registers once it answers.
  void check_menu_published();
  void retry_menu_check();
  void emit_signal(const char* name, const GVariantPtr& parameters = {});
  GVariantPtr property(const char* name) const;
  GVariantPtr pixmap() const;
  DbusmenuMenuitem* find_item(std::string_view item_id) const;

  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                   GError** error, gpointer self);

  TraySpec spec_;
  std::string bus_name_;
  GDBusConnection* connection_ = nullptr;
  unsigned object_id_ = 0;
  unsigned owner_id_ = 0;
  unsigned watch_id_ = 0;
  bool name_acquired_ = false;
  bool watcher_present_ = false;
  bool registered_ = false;
  // The menu server publishes its object only after a bus lookup of its own, which ends on a worker
  // thread: the icon registers once the menu answers, so a host that reads the menu at once finds it.
  bool menu_published_ = false;
  bool menu_check_pending_ = false;
  std::int64_t menu_checks_since_ = 0;  // monotonic µs of the first failed check, 0 before one
  GSource* menu_retry_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
  std::map<std::string, DbusmenuMenuitem*, std::less<>> items_;
};

}  // namespace ombrel::platform
