#include "keychain/keychain.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "core/log/log.hpp"

namespace ombrel::keychain {

namespace {

constexpr std::string_view kReadTimeoutWarning =
    "the keychain did not answer in {}s — starting on the pairing screen; this is usually an unanswered "
    "access "
    "prompt";
constexpr std::string_view kSessionReadTimeoutWarning =
    "the keychain did not answer a user-session read in {}s";

// The read itself, shared by the caller's thread and the reading threads (which must not touch
// the Keychain object: it may be gone before they end).
ReadAnswer read_item(Store& store, std::string_view service, std::string_view account) {
  auto result = store.get(service, account);
  if (!result) {
    log::warn(log::target::kKeychain, "keychain read failed: {}", result.error().text());
    return ReadAnswer{ReadAnswer::Kind::Failed, {}};
  }
  if (!result->has_value() || (*result)->empty()) return ReadAnswer::absent();
  return ReadAnswer{ReadAnswer::Kind::Value, std::move(**result)};
}

void delete_item(Store& store, std::string_view service, std::string_view account) {
  auto removed = store.remove(service, account);
  // An item that cannot be opened is dropped silently, like a missing one.
  if (!removed && removed.error().kind != KeychainError::Kind::Unavailable) {
    log::warn(log::target::kKeychain, "keychain delete failed: {}", removed.error().text());
  }
}

std::int64_t whole_seconds(core::Duration duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

}  // namespace

Keychain::Keychain(std::shared_ptr<Store> store, const core::Clock& clock, std::string app_identifier,
                   core::Duration wait_limit)
    : store_(std::move(store)),
      clock_(&clock),
      service_(std::move(app_identifier)),
      portal_service_(service_ + std::string(kPortalServiceSuffix)),
      wait_limit_(wait_limit) {}

std::optional<std::string> Keychain::get(std::string_view service, std::string_view account) const {
  return read_item(*store_, service, account).text();
}

ReadAnswer Keychain::read(std::string_view service, std::string_view account) const {
  return read_item(*store_, service, account);
}

TimedRead Keychain::read_bounded(std::string_view service, std::string_view account,
                                 core::ThreadName thread_name, std::string_view timeout_warning) const {
  const auto deadline = clock_->deadline_after(wait_limit_);
  auto [sender, receiver] = core::make_oneshot<ReadAnswer>();
  try {
    core::spawn_thread(thread_name, [store = store_, service = std::string(service),
                                     account = std::string(account), sender = std::move(sender)]() mutable {
      std::move(sender).send(read_item(*store, service, account));
    }).detach();
  } catch (const std::system_error&) {
    return TimedRead{};  // no thread, no read: Absent
  }
  auto answer = receiver.receive_until(*clock_, deadline);
  if (answer) {
    switch (answer->kind) {
      case ReadAnswer::Kind::Value:
        return TimedRead{TimedRead::Kind::Value, std::move(answer->value), std::nullopt};
      case ReadAnswer::Kind::Failed:
        return TimedRead{TimedRead::Kind::Failed, {}, std::nullopt};
      case ReadAnswer::Kind::Absent:
        return TimedRead{};
    }
  }
  log::warn(log::target::kKeychain, fmt::runtime(timeout_warning), whole_seconds(wait_limit_));
  return TimedRead{TimedRead::Kind::TimedOut, {}, std::move(receiver)};
}

TimedRead Keychain::read_device_token_bounded() const {
  return read_bounded(service_, kDeviceTokenAccount, "keychain-read", kReadTimeoutWarning);
}

std::optional<std::string> Keychain::read_device_token() const { return get(service_, kDeviceTokenAccount); }

TimedRead Keychain::read_user_session() const {
  return read_bounded(service_, kUserSessionAccount, "keychain-rd-ses", kSessionReadTimeoutWarning);
}

TimedRead Keychain::read_portal_item(std::string_view account) const {
  return read_bounded(portal_service_, account, "keychain-read", kReadTimeoutWarning);
}

std::expected<void, KeychainError> Keychain::set(std::string_view service, std::string_view account,
                                                 std::string_view value) const {
  return store_->set(service, account, value);
}

std::expected<void, std::string> Keychain::set_portal_item(std::string_view account,
                                                           std::string_view value) const {
  auto written = store_->set(portal_service_, account, value);
  if (written) return {};
  if (written.error().kind == KeychainError::Kind::Unavailable)
    return std::unexpected(written.error().text());
  return std::unexpected("could not write the job site password: " + written.error().text());
}

void Keychain::delete_with_timeout(std::string_view service, std::string_view account) const {
  const auto deadline = clock_->deadline_after(wait_limit_);
  auto [sender, receiver] = core::make_oneshot<bool>();
  try {
    core::spawn_thread("keychain-clear", [store = store_, service = std::string(service),
                                          account = std::string(account),
                                          sender = std::move(sender)]() mutable {
      delete_item(*store, service, account);
      std::move(sender).send(true);
    }).detach();
  } catch (const std::system_error&) {
    delete_item(*store_, service, account);
    return;
  }
  // An answer, or a thread that ended without one, both end the wait.
  auto done = receiver.receive_until(*clock_, deadline);
  if (!done && done.error() == core::ReceiveError::TimedOut) {
    log::warn(
        log::target::kKeychain,
        "the keychain did not answer a delete within {}s — proceeding with the local unpair anyway; this is "
        "usually an unanswered access prompt",
        whole_seconds(wait_limit_));
  }
}

void Keychain::delete_portal_item(std::string_view account) const {
  delete_with_timeout(portal_service_, account);
}

void Keychain::clear_all() const {
  for (auto account : {kDeviceTokenAccount, kUserSessionAccount, kLockKeyAccount}) {
    delete_with_timeout(service_, account);
  }
}

}  // namespace ombrel::keychain
