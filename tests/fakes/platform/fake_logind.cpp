/*
 * Hands out a pipe in place of logind's inhibitor lock and later asks the pipe whether that lock
 * still exists. The handler set up in the constructor records the call, then either refuses it or
 * sends the writing end and stores the reading end in lock_ends_. held() and lock_released() poll
 * those stored ends, and mutex_ guards what the handler shares with them.
 */
#include "fakes/platform/fake_logind.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

namespace ombrel::platform::testing {
namespace {

constexpr const char* kLogindXml = R"XML(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg name="what" type="s" direction="in"/><arg name="who" type="s" direction="in"/>
      <arg name="why" type="s" direction="in"/><arg name="mode" type="s" direction="in"/>
      <arg name="fd" type="h" direction="out"/>
    </method>
  </interface>
</node>)XML";

// Whether every writer of the pipe is gone, waiting at most `wait_ms`.
bool writers_gone(int read_end, int wait_ms) {
  pollfd watch{read_end, POLLIN, 0};
  // A timeout (0) and a poll error (negative) both count as "not gone". After a hang-up read
  // returns 0; a byte in the pipe would make it 1, so the lock would still count as held.
  if (::poll(&watch, 1, wait_ms) <= 0) return false;
  char byte = 0;
  return ::read(read_end, &byte, 1) == 0;
}

}  // namespace

FakeLogind::FakeLogind() {
  bus_.serve(
      "org.freedesktop.login1", "/org/freedesktop/login1", kLogindXml,
      [this](std::string_view, GVariant* parameters, GDBusMethodInvocation* invocation) {
        std::string refusal;
        {
          // Recorded before the refusal is looked at, so refused calls show up in calls() too.
          const std::scoped_lock lock(mutex_);
          calls_.push_back(platform::GCharPtr(g_variant_print(parameters, FALSE)).get());
          refusal = refusal_;
        }
        int ends[2];
        if (!refusal.empty() || ::pipe2(ends, O_CLOEXEC) != 0) {
          g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                     refusal.empty() ? "no pipe" : refusal.c_str());
          return;
        }
        GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the fd
        {
          const std::scoped_lock lock(mutex_);
          lock_ends_.push_back(ends[0]);
        }
        // The 0 is an index into fds, not a descriptor. Dropping our reference to the list
        // afterwards matters, because a writing end left open here would make the lock look held
        // for ever.
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
        g_object_unref(fds);
      });
}

FakeLogind::~FakeLogind() {
  for (const int fd : lock_ends_) ::close(fd);
}

void FakeLogind::refuse_with(std::string message) {
  const std::scoped_lock lock(mutex_);
  refusal_ = std::move(message);
}

std::vector<std::string> FakeLogind::calls() const {
  const std::scoped_lock lock(mutex_);
  return calls_;
}

std::string FakeLogind::arguments() const {
  const std::scoped_lock lock(mutex_);
  return calls_.empty() ? std::string() : calls_.back();
}

int FakeLogind::held() const {
  const std::scoped_lock lock(mutex_);
  int held = 0;
  for (const int fd : lock_ends_) {
    pollfd watch{fd, POLLIN, 0};
    // A closed lock reads as the end of the file; one still held has nothing to read.
    if (::poll(&watch, 1, 0) == 0) ++held;
  }
  return held;
}

bool FakeLogind::lock_released(std::chrono::milliseconds wait) const {
  int fd = -1;
  {
    const std::scoped_lock lock(mutex_);
    if (lock_ends_.empty()) return false;
    fd = lock_ends_.back();
  }
  // Polls without the mutex, so a long wait does not block the handler or the other getters.
  return writers_gone(fd, static_cast<int>(wait.count()));
}

}  // namespace ombrel::platform::testing
