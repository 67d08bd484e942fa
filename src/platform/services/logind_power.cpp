/*
 * Asks logind for an idle inhibitor over the system bus and wraps the descriptor it sends back in
 * an object that closes it. Each step that fails returns an error text, so a caller gets either a
 * held lock or a reason.
 */
#include "platform/services/logind_power.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/identity.hpp"
#include "core/log/log.hpp"
#include "platform/glib_handles.hpp"

namespace ombrel::platform {
namespace {

// Sole owner of the descriptor. Copying is deleted because two owners would close the same number
// twice.
class InhibitorLock final : public PowerAssertion {
 public:
  explicit InhibitorLock(int fd) : fd_(fd) {}
  ~InhibitorLock() override { (void)release(); }
  InhibitorLock(const InhibitorLock&) = delete;
  InhibitorLock& operator=(const InhibitorLock&) = delete;

  Status release() override {
    // A second release, such as the destructor's after an explicit one, finds -1 and succeeds
    // without closing anything.
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;  // released once, whatever close says
    if (::close(fd) != 0) return failure(std::strerror(errno));
    return {};
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<PowerAssertion>> LogindPowerManager::prevent_idle_sleep(std::string_view reason) {
  GErrorSlot bus_error;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, bus_error.out()));
  if (!bus) {
    log::debug(log::target::kAwake, "no system bus for keep-awake: {}", bus_error.message());
    return failure("no system bus: " + bus_error.message());
  }
  const std::string who(identity::kProductName);
  const std::string why(reason);
  const GVariantPtr arguments =
      sink_variant(g_variant_new("(ssss)", "idle", who.c_str(), why.c_str(), "block"));
  // The reply body holds only an index; the descriptor itself travels beside it in this list,
  // hence the call variant that returns one.
  GUnixFDList* fds_out = nullptr;
  GErrorSlot error;
  GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", arguments.get(), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(call_timeout_.count()), nullptr, &fds_out, nullptr, error.out()));
  GObjectPtr<GUnixFDList> fds(fds_out);
  if (!reply) {
    log::debug(log::target::kAwake, "logind refused the inhibitor lock: {}", error.message());
    return failure(error.message());
  }
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  GErrorSlot fd_error;
  // This returns a duplicate that belongs to the caller. The list closes its own copy on leaving
  // the function, and the lock stays held through the duplicate.
  const int fd = fds ? g_unix_fd_list_get(fds.get(), index, fd_error.out()) : -1;
  if (fd < 0) return failure("logind sent no inhibitor lock");
  return std::unique_ptr<PowerAssertion>(new InhibitorLock(fd));
}

}  // namespace ombrel::platform
