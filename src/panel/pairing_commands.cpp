#include "panel/pairing_commands.hpp"

#include <optional>
#include <stop_token>
#include <string>

#include "core/crypto/secure_buffer.hpp"
#include "lockbox/ensure_key.hpp"
#include "worker/pairing/owed_unpair.hpp"
#include "worker/pairing/pair.hpp"
#include "worker/pairing/unpair.hpp"

namespace ombrel::panel {

std::expected<void, std::string> pair(const app::AppHandle& app, const core::ZeroingString& typed_code) {
  worker::PairingContext context{
      *app->worker_state,
      app->keychain(),
      [app] { push_state(app); },
      {},
      [app](const worker::PairingTurn& turn) {
        const portal::PortalEnv passwords = app::portal_env(*app);
        return worker::finish_owed_unpair({*app->worker_state, &passwords}, turn);
      },
      // On a task of its own, so the reply does not wait for it, and ended by the application's stop.
      [app](const worker::PairedWork& pairing) {
        app::spawn_task(app, "pull-config", [pairing](const app::AppHandle& self, std::stop_token stop) {
          self->collaborators().pull_config(self, pairing.with_stop(std::move(stop)));
        });
      },
      // A quit, a log-out or SIGTERM: the shutdown waits for the device's give-back.
      app->quit_stop.get_token()};
  if (app->collaborators().tasks.lock_key_check) {
    context.paired = [app] {
      spawn_task(app, [app] { app->collaborators().tasks.lock_key_check(app, std::stop_token()); });
    };
  }
  return worker::pair(context, typed_code.view());
}

Reply unpair_this_computer(const app::AppHandle& app, const UnpairInput& input) {
  // A pairing under way is waited for: unpaired halfway, it would keep a device nobody revokes.
  std::optional<worker::PairingTurn> turn = worker::PairingTurn::take(*app->worker_state);
  if (!turn) return error_reply(kInternalError);
  std::optional<worker::UnpairEnding> ending;
  {
    auto state = app->worker_state->lock();
    // Written down with the wish to forget the passwords before anything else, so that a stop halfway
    // leaves all of it owed.
    ending.emplace(worker::unpair(*state, true, input.forget_passwords, std::move(turn)));
  }
  // The keychain part, passwords included, in one wait. A job that could not run leaves it owed.
  const auto left =
      run_blocking(app, [app, ending = std::make_shared<worker::UnpairEnding>(std::move(*ending))]() mutable {
        const portal::PortalEnv passwords = app::portal_env(*app);
        return std::move(*ending).finish({*app->worker_state, &passwords});
      });
  // The forget failed: not done, and not kept to be done later.
  if (input.forget_passwords && (!left || left->forget_dropped())) return error_reply(kInternalError);
  push_state(app);
  return null_reply();
}

Reply lock_code(const app::AppHandle& app) {
  // Only the code of the pairing this computer is in. The settings keep the device id after an unpair,
  // and the keychain can still answer with the ended pairing's key: until the unpair's delete has run, and
  // to a read under way when the pairing ended.
  struct Asked {
    std::string device_id;
    std::stop_token ended;
  };
  std::optional<Asked> asked;
  {
    const auto state = app->worker_state->read();
    if (state->api.device_token() && state->config.device_id)
      asked.emplace(*state->config.device_id, state->api.pairing().ended());
  }
  if (!asked) return null_reply();
  // The reply is written on the job: its text is long enough to live on the heap, so handing it back
  // moves the buffer instead of leaving copies of the code in the objects it passes through.
  auto reply = run_blocking(app, [app, asked = std::move(*asked)]() -> std::optional<std::string> {
    auto code = lockbox::derive_lock_code(app->keychain(), asked.device_id);
    if (!code) return std::nullopt;
    if (asked.ended.stop_requested()) {
      core::cleanse(*code);
      return std::nullopt;
    }
    std::string text = secret_reply("code", *code);
    core::cleanse(*code);
    return text;
  });
  if (!reply) return error_reply(kInternalError);
  if (!*reply) return null_reply();
  return std::move(**reply);
}

}  // namespace ombrel::panel
