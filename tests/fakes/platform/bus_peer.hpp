// Another client of the session bus, on its own thread: calls the item under test and can play the
// tray host's registry (a StatusNotifierWatcher that records who registers).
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
  BusPeer();
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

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
  void run_on_peer(std::function<void()> task);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  unsigned object_id_ = 0;
  unsigned owner_id_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> registered_;
};

// The dbusmenu id of the top-level item with this label in a GetLayout reply; -1 when there is none.
int menu_id_of(const GVariantPtr& layout, std::string_view label);

}  // namespace ombrel::platform::testing
