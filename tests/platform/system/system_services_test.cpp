// Keep-awake and the device-owner check against stand-ins for logind and polkit on a private system bus.
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/identity.hpp"
#include "core/log/capture_sink.hpp"
#include "fakes/platform/bus_peer.hpp"
#include "fakes/platform/fake_logind.hpp"
#include "platform/services/logind_power.hpp"
#include "platform/services/polkit_owner_auth.hpp"
#include "support/wait.hpp"

namespace ombrel::platform {
namespace {

using namespace std::chrono_literals;
using testing::BusPeer;
using testing::FakeLogind;

// The limit the calls under test get: the stand-ins answer at once, but a busy machine may bring the answer
// late, and only a peer that never answers may reach the limit.
constexpr auto kAnswerWait = 60s;

// The signatures here have to agree with the format strings in FakePolkit, which unpacks the five
// arguments in record() and packs the one result struct in its handler.
constexpr const char* kPolkitXml = R"XML(<node>
  <interface name="org.freedesktop.PolicyKit1.Authority">
    <method name="CheckAuthorization">
      <arg name="subject" type="(sa{sv})" direction="in"/><arg name="action_id" type="s" direction="in"/>
      <arg name="details" type="a{ss}" direction="in"/><arg name="flags" type="u" direction="in"/>
      <arg name="cancellation_id" type="s" direction="in"/>
      <arg name="result" type="(bba{ss})" direction="out"/>
    </method>
    <method name="CancelCheckAuthorization">
      <arg name="cancellation_id" type="s" direction="in"/>
    </method>
  </interface>
</node>)XML";

TEST(LogindPowerManager, HoldsAnIdleInhibitorUntilReleasedOrDropped) {
  FakeLogind logind;
  LogindPowerManager power(kAnswerWait);

  auto taken = power.prevent_idle_sleep("Ombrel worker is applying to jobs");
  ASSERT_TRUE(taken.has_value()) << taken.error();
  // The four arguments are what is inhibited, who asks, why, and the mode; 'block' holds idle off
  // for as long as the lock is open.
  EXPECT_EQ(logind.arguments(), fmt::format("('idle', '{}', 'Ombrel worker is applying to jobs', 'block')",
                                            identity::kProductName));
  // A wait of 0 ms asks about this moment: the lock must still be open.
  EXPECT_FALSE(logind.lock_released(0ms));
  ASSERT_TRUE((*taken)->release().has_value());
  EXPECT_TRUE(logind.lock_released(20s));
  EXPECT_TRUE((*taken)->release().has_value()) << "a second release is harmless";

  auto again = power.prevent_idle_sleep("Ombrel worker is applying to jobs");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(logind.lock_released(0ms));
  // Destroys the handle without a call to release(), so dropping it must close the lock as well.
  again->reset();
  EXPECT_TRUE(logind.lock_released(20s));
}

// polkit's part: answers every check with the result it is given, or not at all.
class FakePolkit {
 public:
  // With every flag left false this is a plain "not authorized", which the "not the owner" case
  // uses.
  struct Answer {
    bool authorized = false;
    bool challenge = false;
    bool dismissed = false;
    bool silent = false;        // never answers
    bool unregistered = false;  // our action is not installed
  };

  explicit FakePolkit(Answer answer) {
    bus_.serve(
        "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority", kPolkitXml,
        [this, answer](std::string_view method, GVariant* parameters, GDBusMethodInvocation* invocation) {
          // Handled before record(), because a cancel call carries a single string and would not
          // fit the format read there.
          if (method == "CancelCheckAuthorization") {
            cancelled_ = true;
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
          }
          // Recorded before any answer goes out, so a test may read the action, message and flags
          // as soon as authenticate() returns.
          record(parameters);
          if (answer.unregistered) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.PolicyKit1.Error.Failed",
                "Action com.ombrel.worker.owner-check is not registered");
            return;
          }
          // A reference to the invocation is kept and no reply is sent, so the caller's wait runs
          // to its own limit.
          if (answer.silent) {
            unanswered_.emplace_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
            return;
          }
          GVariantBuilder details;
          g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
          if (answer.dismissed) g_variant_builder_add(&details, "{ss}", "polkit.dismissed", "true");
          // The outer parentheses are the method's list of return values and the inner ones its
          // single struct result. Passing the builder also finishes it, so it needs no clearing.
          g_dbus_method_invocation_return_value(
              invocation, g_variant_new("((bba{ss}))", answer.authorized, answer.challenge, &details));
        });
  }

  // The handler writes these fields on the peer's thread while the test reads them on its own, so
  // each getter copies under the lock.
  std::string action() const {
    const std::scoped_lock lock(mutex_);
    return action_;
  }
  std::string message() const {
    const std::scoped_lock lock(mutex_);
    return message_;
  }
  std::uint32_t flags() const {
    const std::scoped_lock lock(mutex_);
    return flags_;
  }
  bool cancelled() const { return cancelled_; }

 private:
  void record(GVariant* parameters) {
    const char* action = nullptr;
    GVariant* details = nullptr;
    guint32 flags = 0;
    const char* cancellation = nullptr;
    GVariant* subject = nullptr;
    // "@" values are new references, released at the end, while "&s" strings only point into
    // `parameters` and are therefore copied into the members.
    g_variant_get(parameters, "(@(sa{sv})&s@a{ss}u&s)", &subject, &action, &details, &flags, &cancellation);
    const char* message = nullptr;
    const std::scoped_lock lock(mutex_);
    action_ = action;
    flags_ = flags;
    // `message` points into `details`, so it has to be copied before the unref below. Without a
    // prompt in the details, message_ stays as it was.
    if (g_variant_lookup(details, "polkit.message", "&s", &message)) message_ = message;
    g_variant_unref(details);
    g_variant_unref(subject);
  }

  mutable std::mutex mutex_;
  std::string action_;
  std::string message_;
  std::uint32_t flags_ = 0;
  std::atomic<bool> cancelled_{false};
  std::vector<GObjectPtr<GDBusMethodInvocation>> unanswered_;  // peer thread only
  // Declared last, so it is destroyed first: the handler uses the mutex and the fields above,
  // which must outlive the bus that calls it.
  BusPeer bus_{BusPeer::Bus::System};
};

TEST(PolkitOwnerAuthenticator, AsksForOurActionWithThePromptAndReadsTheAnswer) {
  struct Case {
    const char* name;
    FakePolkit::Answer answer;
    OwnerAuthOutcome expected;
  };
  const Case cases[] = {
      {"approved", {.authorized = true}, OwnerAuthOutcome::Approved},
      {"dismissed by the person", {.dismissed = true}, OwnerAuthOutcome::Refused},
      {"not the owner", {}, OwnerAuthOutcome::Failed},
      // Polkit could ask, but no authentication agent is there to ask the person.
      {"no agent", {.challenge = true}, OwnerAuthOutcome::Unavailable},
      {"no action installed", {.unregistered = true}, OwnerAuthOutcome::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePolkit polkit(c.answer);
    PolkitOwnerAuthenticator owner;
    EXPECT_EQ(owner.authenticate("Show your saved job site password", kAnswerWait), c.expected);
    EXPECT_EQ(polkit.action(), kOwnerCheckAction);
    EXPECT_EQ(polkit.message(), "Show your saved job site password");
    // Flag 1 is polkit's "allow user interaction"; without it polkit would answer without asking
    // anyone.
    EXPECT_EQ(polkit.flags(), 1u) << "the person may be asked";
  }
}

TEST(PolkitOwnerAuthenticator, GivesUpAtItsDeadlineAndWithdrawsTheQuestion) {
  FakePolkit polkit({.silent = true});
  PolkitOwnerAuthenticator owner;
  EXPECT_EQ(owner.authenticate("Show your saved job site password", 300ms), OwnerAuthOutcome::TimedOut);
  EXPECT_TRUE(ombrel::testing::eventually([&] { return polkit.cancelled(); }));
}

}  // namespace
}  // namespace ombrel::platform
