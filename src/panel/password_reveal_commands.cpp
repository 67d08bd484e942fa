// portal_reveal and portal_restore_prev: the owner check comes before any keychain read, and only an
// approval lets either go on; a computer that cannot ask the owner reveals nothing.
#include <optional>
#include <string>
#include <variant>

#include "config/map_file.hpp"
#include "core/crypto/secure_buffer.hpp"
#include "keychain/keychain.hpp"
#include "lockbox/pull.hpp"
#include "panel/password_commands.hpp"
#include "portal/host.hpp"
#include "portal/password.hpp"

namespace ombrel::panel {
namespace {

using platform::OwnerAuthOutcome;

// The previous copy of a password as it is read back; other keys of the stored record are ignored.
struct PreviousCopy {
  std::string username;
  std::string password;

  PreviousCopy() = default;
  PreviousCopy(const PreviousCopy&) = delete;
  PreviousCopy(PreviousCopy&&) = default;
  PreviousCopy& operator=(const PreviousCopy&) = delete;
  PreviousCopy& operator=(PreviousCopy&&) = default;
  ~PreviousCopy() {
    core::cleanse(username);
    core::cleanse(password);
  }

  static constexpr auto json_record() {
    return json::record("Item", json::required("username", &PreviousCopy::username),
                        json::required("password", &PreviousCopy::password));
  }
};

// A code word, or a value for the command task to finish with.
template <typename T>
using JobResult = std::variant<std::string_view, T>;

// The owner's answer as a reply code; nothing when approved.
std::optional<std::string_view> refusal_of(OwnerAuthOutcome outcome) {
  switch (outcome) {
    case OwnerAuthOutcome::Approved:
      return std::nullopt;
    case OwnerAuthOutcome::Unavailable:
      return "unavailable";
    case OwnerAuthOutcome::Failed:
    case OwnerAuthOutcome::Refused:
    case OwnerAuthOutcome::TimedOut:
      return "cancelled";
  }
  return "cancelled";
}

JobResult<std::string> reveal_job(const app::AppHandle& app, const std::string& host_text) {
  const auto host = portal::normalize_host(host_text);
  if (!host) return std::string_view("store_failed");
  if (const auto refused = refusal_of(ask_owner(app->owner_auth(), kRevealReason))) return *refused;
  auto read = portal::read_portal_secret(app::portal_env(*app), *host);
  if (read.kind != portal::SecretRead::Kind::Secret) return std::string_view("store_failed");
  return secret_reply("password", read.secret.password);
}

JobResult<portal::PortalRow> restore_job(const app::AppHandle& app, const std::string& host_text) {
  const auto host = portal::normalize_host(host_text);
  if (!host) return std::string_view("no_previous");
  if (const auto refused = refusal_of(ask_owner(app->owner_auth(), kRestoreReason))) return *refused;

  const auto env = app::portal_env(*app);
  // The copy is read, saved and forgotten in one step: a box stored meanwhile keeps its own copy.
  const portal::SaveTurn turn = env.take_save_turn();
  auto read = env.keychain.read_portal_item(*host + std::string(keychain::kPreviousSuffix));
  read.late.reset();
  switch (read.kind) {
    case keychain::TimedRead::Kind::Value:
      break;
    case keychain::TimedRead::Kind::Absent:
      return std::string_view("no_previous");
    case keychain::TimedRead::Kind::Failed:
    case keychain::TimedRead::Kind::TimedOut:
      return std::string_view("unavailable");
  }
  auto copy = json::read<PreviousCopy>(read.value.text());
  read.value = {};
  if (!copy) return std::string_view("no_previous");

  portal::PortalSaveInput input;
  input.link_or_host = *host;
  input.username = std::move(copy->username);
  input.password = std::move(copy->password);
  input.replace = true;
  auto saved = portal::save_password(turn, env, input, portal::PortalSource::Panel);
  if (!saved) return std::string_view("store_failed");
  persist_lockbox_prev(env, *host);
  config::forget_lockbox_wall(env.data_dir, *host);
  return std::move(*saved);
}

}  // namespace

OwnerAuthOutcome ask_owner(platform::OwnerAuthenticator* owner, std::string_view reason) {
  if (owner == nullptr) return OwnerAuthOutcome::Unavailable;
  return owner->authenticate(reason,
                             std::chrono::duration_cast<std::chrono::milliseconds>(platform::kOwnerAuthWait));
}

Reply portal_reveal(const app::AppHandle& app, std::string host) {
  auto result = run_blocking(app, [app, host = std::move(host)] { return reveal_job(app, host); });
  if (!result) return error_reply(kInternalError);
  if (auto* code = std::get_if<std::string_view>(&*result)) return code_reply(*code);
  return std::move(std::get<std::string>(*result));
}

Reply portal_restore_prev(const app::AppHandle& app, std::string host) {
  auto result = run_blocking(app, [app, host = std::move(host)] { return restore_job(app, host); });
  if (!result) return error_reply(kInternalError);
  if (auto* code = std::get_if<std::string_view>(&*result)) return code_reply(*code);
  const auto row = std::move(std::get<portal::PortalRow>(*result));
  spawn_task(app, [app, host = row.host] {
    // Its retries end with the pairing it was asked for.
    begin_work(app, "requeue_portal_parks").call([&](const api::ApiClient& client) {
      lockbox::requeue_portal_parks(client, host);
    });
  });
  push_state(app);
  return json_reply(row);
}

}  // namespace ombrel::panel
