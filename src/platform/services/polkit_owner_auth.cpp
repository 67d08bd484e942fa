/*
 * Asks polkit to authenticate the owner and turns its asynchronous answer into a blocking call.
 * authenticate() first makes sure that the bus and a running polkit exist, then starts the check
 * and a deadline timer on a private main context and iterates that context until the check's
 * callback has run. The deadline only cancels the check; the callback still delivers the result,
 * so both endings take one path.
 */
#include "platform/services/polkit_owner_auth.hpp"

#include <polkit/polkit.h>

#include <string>

#include "core/log/log.hpp"
#include "platform/glib_handles.hpp"

namespace ombrel::platform {
namespace {

// Shared by authenticate() and its callback. It can live on the stack because the wait loop
// doesn't leave before done is set.
struct Check {
  bool done = false;
  OwnerAuthOutcome outcome = OwnerAuthOutcome::Unavailable;
};

OwnerAuthOutcome unavailable(std::string_view why) {
  log::warn(log::target::kPlatform, "owner check unavailable: {}", why);
  return OwnerAuthOutcome::Unavailable;
}

}  // namespace

OwnerAuthOutcome PolkitOwnerAuthenticator::authenticate(std::string_view reason,
                                                        std::chrono::milliseconds wait) {
  GErrorSlot bus_error;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, bus_error.out()));
  if (!bus) return unavailable("no system bus: " + bus_error.message());
  GErrorSlot authority_error;
  GObjectPtr<PolkitAuthority> authority(polkit_authority_get_sync(nullptr, authority_error.out()));
  if (!authority) return unavailable("no polkit: " + authority_error.message());
  // The authority object can exist without a daemon behind it; a missing name owner shows that
  // nobody would answer.
  GCharPtr owner(polkit_authority_get_owner(authority.get()));
  if (!owner) return unavailable("polkit is not running");

  // This process, as polkit sees it on the system bus.
  GObjectPtr<PolkitSubject> subject(polkit_system_bus_name_new(g_dbus_connection_get_unique_name(bus.get())));
  GObjectPtr<PolkitDetails> details(polkit_details_new());
  const std::string message(reason);
  polkit_details_insert(details.get(), "polkit.message", message.c_str());

  // The answer comes on a context of this thread, so the wait blocks only the caller.
  GMainContext* context = g_main_context_new();
  // Must come before the check starts: GIO delivers an asynchronous result to the context that was
  // the thread's default at the start of the call.
  g_main_context_push_thread_default(context);
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  Check check;
  polkit_authority_check_authorization(
      authority.get(), subject.get(), kOwnerCheckAction, details.get(),
      POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION, cancellable.get(),
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* state = static_cast<Check*>(data);
        GErrorSlot error;
        GObjectPtr<PolkitAuthorizationResult> answer(
            polkit_authority_check_authorization_finish(POLKIT_AUTHORITY(source), result, error.out()));
        state->done = true;
        if (!answer) {
          // Only the deadline cancels this cancellable, so a cancelled check means that the time
          // ran out.
          if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            state->outcome = OwnerAuthOutcome::TimedOut;
          } else {
            state->outcome = unavailable(error.message());
          }
          return;
        }
        // The order matters: a challenge and a dismissal are also "not authorized", so Failed is
        // left for answers that are none of these.
        if (polkit_authorization_result_get_is_authorized(answer.get())) {
          state->outcome = OwnerAuthOutcome::Approved;
        } else if (polkit_authorization_result_get_is_challenge(answer.get())) {
          // Polkit could ask, but no authentication agent is there to do it.
          state->outcome = unavailable("no authentication agent");
        } else if (polkit_authorization_result_get_dismissed(answer.get())) {
          state->outcome = OwnerAuthOutcome::Refused;
        } else {
          state->outcome = OwnerAuthOutcome::Failed;
        }
      },
      &check);
  // The timer counts in milliseconds: a wait of 120 s becomes 120000.
  GSource* deadline = g_timeout_source_new(static_cast<guint>(wait.count()));
  g_source_set_callback(
      deadline,
      +[](gpointer cancel) -> gboolean {
        g_cancellable_cancel(G_CANCELLABLE(cancel));
        return G_SOURCE_REMOVE;
      },
      cancellable.get(), nullptr);
  g_source_attach(deadline, context);
  while (!check.done) g_main_context_iteration(context, TRUE);
  // Needed when the answer beat the deadline; after a deadline that fired, the source is already
  // destroyed and this does nothing.
  g_source_destroy(deadline);
  g_source_unref(deadline);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return check.outcome;
}

}  // namespace ombrel::platform
