// Another client of a message bus, on its own thread: calls the object under test and can play a service
// of the desktop or the system (a StatusNotifierWatcher, logind, polkit) with a handler per method call.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/glib_handles.hpp"
#include "platform/result.hpp"

namespace ombrel::platform::testing {

class BusPeer {
 public:
  enum class Bus { Session, System };
  // Answers a method call on the peer's thread; it must return a value or an error on the invocation.
  using MethodHandler =
      std::function<void(std::string_view method, GVariant* parameters, GDBusMethodInvocation* invocation)>;

  explicit BusPeer(Bus bus = Bus::Session);
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  // Exports the first interface of `introspection_xml` at `path` and owns `name`; returns once the bus has
  // given the name.
  void serve(std::string name, std::string path, std::string introspection_xml, MethodHandler handler);

  // Starts answering as org.kde.StatusNotifierWatcher.
  void start_watcher();
  std::vector<std::string> registered_items() const;

  // A method call made from another thread; the reply, or the error text.
  std::future<Result<GVariantPtr>> call(std::string destination, std::string path, std::string interface,
                                        std::string method, GVariant* parameters);
  // A property of an object, read the same way.
  std::future<Result<GVariantPtr>> property(std::string destination, std::string path, std::string interface,
                                            std::string name);

 private:
  struct Service;
  void run_on_peer(std::function<void()> task);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::vector<std::unique_ptr<Service>> services_;  // touched on the peer's thread only
  mutable std::mutex mutex_;
  std::vector<std::string> registered_;
};

// The dbusmenu id of the top-level item with this label in a GetLayout reply; -1 when there is none.
int menu_id_of(const GVariantPtr& layout, std::string_view label);

}  // namespace ombrel::platform::testing
