/*
 * Drives the keyring daemon through blocking D-Bus calls on the session bus. Locking and unlocking
 * each look up the collection behind the "default" alias and then act on its path. Freezing asks
 * the bus itself for the daemon's process id and sends signals to that process, so thawing needs
 * no answer from the keyring. Failed calls and a failed freeze are recorded as non-fatal test
 * failures.
 */
#include "support/test_keyring.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace ombrel::testing {
namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";

// The process's session bus connection, held while in use: a keyring session belongs to the connection
// that opened it.
class Bus {
 public:
  // The connection is shared within the process and this holds one reference to it, which the
  // destructor gives back; it is null when the bus can't be reached.
  Bus() : connection_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
  ~Bus() {
    if (connection_ != nullptr) g_object_unref(connection_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  GDBusConnection* get() const { return connection_; }

 private:
  GDBusConnection* connection_;
};

// A call to the keyring daemon.
GVariant* call_keyring(const Bus& bus, const char* path, const char* interface, const char* method,
                       GVariant* arguments) {
  // The caller owns the reply and must unref it; it is null after a failure. Floating `arguments`
  // are consumed by the call, and a timeout of -1 means the library's default.
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), kSecrets, path, interface, method, arguments,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (error != nullptr) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return reply;
}

std::string default_collection(const Bus& bus) {
  GVariant* reply = call_keyring(bus, kServicePath, "org.freedesktop.Secret.Service", "ReadAlias",
                                 g_variant_new("(s)", "default"));
  if (reply == nullptr) return {};
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  // "&o" only borrows the path from the reply, so it is copied before the reply is released.
  std::string collection(path);
  g_variant_unref(reply);
  return collection;
}

void unref(GVariant* reply) {
  if (reply != nullptr) g_variant_unref(reply);
}

}  // namespace

void lock_default_collection() {
  const Bus bus;
  GVariantBuilder paths;
  g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&paths, "o", default_collection(bus).c_str());
  unref(call_keyring(bus, kServicePath, "org.freedesktop.Secret.Service", "Lock",
                     g_variant_new("(ao)", &paths)));
}

void unlock_default_collection() {
  const Bus bus;
  // The "plain" algorithm passes secrets unencrypted. The session is used by the unlock call
  // below, so both go through the same `bus`.
  GVariant* opened = call_keyring(bus, kServicePath, "org.freedesktop.Secret.Service", "OpenSession",
                                  g_variant_new("(sv)", "plain", g_variant_new_string("")));
  if (opened == nullptr) return;
  GVariant* output = nullptr;
  const gchar* session = nullptr;
  // "v" hands over a reference to `output`, while `session` points into `opened`; `opened` must
  // therefore stay until the secret is built.
  g_variant_get(opened, "(v&o)", &output, &session);
  const std::string_view password(kKeyringPassword);
  // A secret is the session, the algorithm's parameters (no bytes for "plain"), the value and its
  // content type. The byte arrays copy their data, and the floating result is taken over by the
  // arguments of the unlock call.
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
  unref(call_keyring(bus, kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                     "UnlockWithMasterPassword",
                     g_variant_new("(o@(oayays))", default_collection(bus).c_str(), secret)));
  g_variant_unref(output);
  g_variant_unref(opened);
}

FrozenKeyring::FrozenKeyring() {
  const Bus bus;
  GError* error = nullptr;
  // This goes to the bus daemon, not to the keyring, and asks which process owns the keyring's
  // name.
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", kSecrets), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    ADD_FAILURE() << "no keyring daemon on the bus: " << (error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  // Zero must not reach kill, where it would stop the test's own process group.
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), SIGSTOP) != 0) {
    ADD_FAILURE() << "could not stop the keyring daemon " << pid;
    return;
  }
  // Set only once the stop signal was sent, so a failed freeze leaves nothing to thaw.
  pid_ = static_cast<int>(pid);
}

void FrozenKeyring::thaw() {
  if (pid_ <= 0) return;
  ::kill(static_cast<pid_t>(pid_), SIGCONT);
  // Forgetting the id makes a later call, such as the destructor's, send no second signal.
  pid_ = 0;
}

}  // namespace ombrel::testing
