#include "fakes/platform/bus_peer.hpp"

#include <gtest/gtest.h>

namespace ombrel::platform::testing {
namespace {

constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)XML";

}  // namespace

BusPeer::BusPeer() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<void> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, &ready] {
    g_main_context_push_thread_default(context_);
    GErrorSlot error;
    connection_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out());
    ready.set_value();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  started.wait();
  if (!connection_) ADD_FAILURE() << "the test peer could not reach the session bus";
}

BusPeer::~BusPeer() {
  run_on_peer([this] {
    if (owner_id_) g_bus_unown_name(owner_id_);
    if (object_id_) g_dbus_connection_unregister_object(connection_, object_id_);
    g_main_loop_quit(loop_);
  });
  thread_.join();
  if (connection_) g_object_unref(connection_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void BusPeer::run_on_peer(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void BusPeer::start_watcher() {
  run_on_peer([this] {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer self) {
          const char* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          auto* peer = static_cast<BusPeer*>(self);
          {
            std::lock_guard lock(peer->mutex_);
            peer->registered_.emplace_back(service);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    object_id_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                                   &vtable, this, nullptr, nullptr);
    owner_id_ = g_bus_own_name_on_connection(connection_, "org.kde.StatusNotifierWatcher",
                                             G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  });
}

std::vector<std::string> BusPeer::registered_items() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

std::future<Result<GVariantPtr>> BusPeer::call(std::string destination, std::string path,
                                               std::string interface, std::string method,
                                               GVariant* parameters) {
  if (parameters) g_variant_ref_sink(parameters);
  return std::async(std::launch::async, [=, this]() -> Result<GVariantPtr> {
    GErrorSlot error;
    GVariant* reply = g_dbus_connection_call_sync(connection_, destination.c_str(), path.c_str(),
                                                  interface.c_str(), method.c_str(), parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, error.out());
    if (parameters) g_variant_unref(parameters);
    if (!reply) return failure(error.message());
    return GVariantPtr(reply);
  });
}

std::future<Result<GVariantPtr>> BusPeer::property(std::string destination, std::string path,
                                                   std::string interface, std::string name) {
  return call(std::move(destination), std::move(path), "org.freedesktop.DBus.Properties", "Get",
              g_variant_new("(ss)", interface.c_str(), name.c_str()));
}

int menu_id_of(const GVariantPtr& layout, std::string_view label) {
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout.get(), "(u@(ia{sv}av))", &revision, &root);
  GVariantPtr root_owned(root);
  GVariantPtr children(g_variant_get_child_value(root, 2));
  for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
    GVariantPtr boxed(g_variant_get_child_value(children.get(), i));
    GVariantPtr child(g_variant_get_variant(boxed.get()));
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(child.get(), "(i@a{sv}@av)", &id, &properties, &grandchildren);
    GVariantPtr props(properties);
    GVariantPtr rest(grandchildren);
    const char* text = nullptr;
    if (g_variant_lookup(props.get(), "label", "&s", &text) && label == text) return id;
  }
  return -1;
}

}  // namespace ombrel::platform::testing
