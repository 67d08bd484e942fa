/*
 * Runs a private bus connection and a GLib main loop on a thread of its own, so a test can act as
 * a second program on the bus. Work on the exported services is posted to that thread with
 * run_on_peer, and their handlers run there too. Outgoing calls each get another thread and come
 * back as futures, so the peer can go on serving meanwhile. The constructor returns once the
 * connection attempt is over, and the destructor takes the services down on the peer's thread
 * before it joins it.
 */
#include "fakes/platform/bus_peer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace ombrel::platform::testing {
namespace {

// GDBus checks incoming calls against this description, so the handler meets just this method with
// a single string argument.
constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)XML";

}  // namespace

// One exported object and its name, alive while the peer is.
struct BusPeer::Service {
  GDBusNodeInfo* node = nullptr;
  MethodHandler handler;
  unsigned object_id = 0;
  unsigned owner_id = 0;
  std::promise<bool> owned;
  // Set once owned has its value, since setting a promise twice throws.
  bool answered = false;
};

BusPeer::BusPeer(Bus bus) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  const char* address =
      g_getenv(bus == Bus::Session ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS");
  std::promise<void> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, &ready, address] {
    // GDBus delivers callbacks to the context that is the thread's default when a connection,
    // object or name is set up; without this they would go to the global default context, which
    // this loop does not run.
    g_main_context_push_thread_default(context_);
    GErrorSlot error;
    // With the variable unset there is no connection, but the loop still runs, so the destructor's
    // task is carried out and the thread can be joined.
    if (address != nullptr) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, error.out());
    }
    ready.set_value();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  started.wait();
  if (!connection_) ADD_FAILURE() << "the test peer could not reach its bus";
}

BusPeer::~BusPeer() {
  // Posted as a task because services_ belongs to the peer's thread. The running loop dispatches
  // it, so the quit cannot come before g_main_loop_run and get lost.
  run_on_peer([this] {
    for (auto& service : services_) {
      // The name goes before the object, and both before services_ is cleared, because their
      // callbacks hold plain pointers to the Service.
      if (service->owner_id) g_bus_unown_name(service->owner_id);
      if (service->object_id) g_dbus_connection_unregister_object(connection_, service->object_id);
      g_dbus_node_info_unref(service->node);
    }
    services_.clear();
    g_main_loop_quit(loop_);
  });
  thread_.join();
  if (connection_) g_object_unref(connection_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void BusPeer::run_on_peer(std::function<void()> task) {
  // The task outlives this call, so it moves to the heap; GLib runs the last function to delete it
  // after its single run.
  auto* boxed = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void BusPeer::serve(std::string name, std::string path, std::string introspection_xml,
                    MethodHandler handler) {
  auto service = std::make_unique<Service>();
  service->handler = std::move(handler);
  auto owned = service->owned.get_future();
  run_on_peer([this, name = std::move(name), path = std::move(path), xml = std::move(introspection_xml),
               service = service.release()]() mutable {
    // Ownership crosses as a plain pointer because std::function needs a copyable callable, which
    // a captured unique_ptr would prevent. From here kept frees the service on the early return.
    std::unique_ptr<Service> kept(service);
    GErrorSlot error;
    service->node = g_dbus_node_info_new_for_xml(xml.c_str(), error.out());
    if (service->node == nullptr || connection_ == nullptr) {
      service->owned.set_value(false);
      return;
    }
    static const GDBusInterfaceVTable vtable{
        +[](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
            GDBusMethodInvocation* invocation,
            gpointer data) { static_cast<Service*>(data)->handler(method, parameters, invocation); },
        nullptr,
        nullptr,
        {}};
    // The object is registered before the name is requested, so a client that sees the name appear
    // can call it at once.
    service->object_id = g_dbus_connection_register_object(
        connection_, path.c_str(), service->node->interfaces[0], &vtable, service, nullptr, nullptr);
    service->owner_id = g_bus_own_name_on_connection(
        connection_, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const char*, gpointer data) {
          auto* owner = static_cast<Service*>(data);
          // The name can be lost after it was acquired, or acquired after waiting in the bus's
          // queue; only the first answer reaches the promise.
          if (!std::exchange(owner->answered, true)) owner->owned.set_value(true);
        },
        +[](GDBusConnection*, const char*, gpointer data) {
          auto* owner = static_cast<Service*>(data);
          if (!std::exchange(owner->answered, true)) owner->owned.set_value(false);
        },
        service, nullptr);
    services_.push_back(std::move(kept));
  });
  // get runs only when the answer is there, as it would block without limit otherwise. Calling
  // serve from a handler would stall here, because the peer's own thread has to deliver that
  // answer.
  if (owned.wait_for(std::chrono::seconds(30)) != std::future_status::ready || !owned.get()) {
    ADD_FAILURE() << "the test peer could not serve its name";
  }
}

void BusPeer::start_watcher() {
  serve("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
        [this](std::string_view, GVariant* parameters, GDBusMethodInvocation* invocation) {
          const char* service = nullptr;
          // "&s" borrows the string from parameters, so it is copied into registered_ before the
          // invocation is answered.
          g_variant_get(parameters, "(&s)", &service);
          {
            std::lock_guard lock(mutex_);
            registered_.emplace_back(service);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        });
}

std::vector<std::string> BusPeer::registered_items() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

std::future<Result<GVariantPtr>> BusPeer::call(std::string destination, std::string path,
                                               std::string interface, std::string method,
                                               GVariant* parameters) {
  // Takes over a floating reference, as g_variant_new returns, so the value stays alive until the
  // other thread has sent it and drops it with the unref below.
  if (parameters) g_variant_ref_sink(parameters);
  // The future from std::async waits in its destructor, so dropping it blocks until the call ends,
  // which may take the full 10000 ms time-out. The peer must outlive the call, since connection_
  // is read through this.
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
  // The reply to Get is a tuple around a variant, "(v)", so the caller still has to unpack the
  // value.
  return call(std::move(destination), std::move(path), "org.freedesktop.DBus.Properties", "Get",
              g_variant_new("(ss)", interface.c_str(), name.c_str()));
}

int menu_id_of(const GVariantPtr& layout, std::string_view label) {
  guint32 revision = 0;
  GVariant* root = nullptr;
  // "@" hands out a new reference, which root_owned then releases. The root holds its id, its
  // properties and its children, hence child index 2 below.
  g_variant_get(layout.get(), "(u@(ia{sv}av))", &revision, &root);
  GVariantPtr root_owned(root);
  GVariantPtr children(g_variant_get_child_value(root, 2));
  for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
    GVariantPtr boxed(g_variant_get_child_value(children.get(), i));
    // Each child in the "av" array is wrapped in a variant and must be unwrapped before its fields
    // can be read.
    GVariantPtr child(g_variant_get_variant(boxed.get()));
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(child.get(), "(i@a{sv}@av)", &id, &properties, &grandchildren);
    GVariantPtr props(properties);
    GVariantPtr rest(grandchildren);
    const char* text = nullptr;
    // An item without a string label, such as a separator, fails the lookup, so text is not read
    // while null. With children 1 "Show" and 2 "Quit", the label "Quit" gives 2; among equal
    // labels the first wins, and submenus are not searched.
    if (g_variant_lookup(props.get(), "label", "&s", &text) && label == text) return id;
  }
  return -1;
}

}  // namespace ombrel::platform::testing
