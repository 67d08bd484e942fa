#include "keychain/keychain.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log/log.hpp"
#include "core/runtime/monitor.hpp"

namespace ombrel::keychain {

namespace {

constexpr std::string_view kReadTimeoutWarning =
    "the keychain did not answer in {}s — starting on the pairing screen; this is usually an unanswered "
    "access prompt";
constexpr std::string_view kSessionReadTimeoutWarning =
    "the keychain did not answer a user-session read in {}s";
constexpr std::array<std::string_view, 3> kPairingItems{kDeviceTokenAccount, kUserSessionAccount,
                                                        kLockKeyAccount};

using ItemKey = std::pair<std::string, std::string>;

ItemKey key_of(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}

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
  // An item that cannot be opened (no keychain to reach, a locked keyring) is dropped silently, like a
  // missing one.
  if (!removed && removed.error().kind != KeychainError::Kind::Unavailable) {
    log::warn(log::target::kKeychain, "keychain delete failed: {}", removed.error().text());
  }
}

std::int64_t whole_seconds(core::Duration duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

}  // namespace

struct Keychain::Pending {
  core::Monitor monitor;
  // Callers waiting for the answer of the read of an item that is out.
  std::map<ItemKey, std::vector<core::OneShotSender<ReadAnswer>>> reads;
  // Deletes taken on and not yet ended, per item.
  std::map<ItemKey, std::size_t> deletes;

  // The callers of the read of `key`, who now get no further answer from it.
  std::vector<core::OneShotSender<ReadAnswer>> take_readers(const ItemKey& key) {
    auto lock = monitor.lock();
    auto node = reads.extract(key);
    return node ? std::move(node.mapped()) : std::vector<core::OneShotSender<ReadAnswer>>{};
  }

  void delete_ended(const ItemKey& key) {
    auto lock = monitor.lock();
    if (auto it = deletes.find(key); it != deletes.end() && --it->second == 0) deletes.erase(it);
    monitor.notify_all();
  }
};

Keychain::Keychain(std::shared_ptr<Store> store, const core::Clock& clock, std::string app_identifier,
                   core::Duration wait_limit)
    : store_(std::move(store)),
      pending_(std::make_shared<Pending>()),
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

core::OneShotReceiver<ReadAnswer> Keychain::start_read(std::string_view service, std::string_view account,
                                                       core::ThreadName thread_name) const {
  const ItemKey key = key_of(service, account);
  auto [sender, receiver] = core::make_oneshot<ReadAnswer>();
  bool first = false;
  {
    auto lock = pending_->monitor.lock();
    auto& readers = pending_->reads[key];
    first = readers.empty();
    readers.push_back(std::move(sender));
  }
  if (first) {
    try {
      core::spawn_thread(thread_name, [store = store_, pending = pending_, key]() mutable {
        ReadAnswer answer = read_item(*store, key.first, key.second);
        auto readers = pending->take_readers(key);
        for (auto& reader : readers) std::move(reader).send(answer.clone());
      }).detach();
    } catch (const std::system_error&) {
      // No thread, no read: every caller waiting on it is told so.
      pending_->take_readers(key);
    }
  }
  return std::move(receiver);
}

TimedRead Keychain::read_bounded(std::string_view service, std::string_view account,
                                 core::ThreadName thread_name, std::string_view timeout_warning) const {
  const auto deadline = clock_->deadline_after(wait_limit_);
  auto receiver = start_read(service, account, thread_name);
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
  if (answer.error() == core::ReceiveError::Closed)
    return TimedRead{TimedRead::Kind::Failed, {}, std::nullopt};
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
  {
    const ItemKey key = key_of(service, account);
    auto lock = pending_->monitor.lock();
    pending_->monitor.wait(lock, {}, [&] { return !pending_->deletes.contains(key); });
  }
  return store_->set(service, account, value);
}

std::expected<void, std::string> Keychain::set_portal_item(std::string_view account,
                                                           std::string_view value) const {
  auto written = set(portal_service_, account, value);
  if (written) return {};
  if (written.error().kind == KeychainError::Kind::Unavailable)
    return std::unexpected(written.error().text());
  return std::unexpected("could not write the job site password: " + written.error().text());
}

void Keychain::start_delete(std::string_view service, std::string_view account) const {
  auto lock = pending_->monitor.lock();
  ++pending_->deletes[key_of(service, account)];
}

void Keychain::run_delete(std::string_view service, std::string_view account) const {
  const auto deadline = clock_->deadline_after(wait_limit_);
  auto [done_sender, receiver] = core::make_oneshot<bool>();
  auto job = [store = store_, pending = pending_, key = key_of(service, account),
              sender = std::move(done_sender)]() mutable {
    delete_item(*store, key.first, key.second);
    pending->delete_ended(key);
    std::move(sender).send(true);
  };
  try {
    core::spawn_thread("keychain-clear", std::move(job)).detach();
  } catch (const std::system_error&) {
    // No thread: the delete runs here, without a deadline.
    delete_item(*store_, service, account);
    pending_->delete_ended(key_of(service, account));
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

void Keychain::delete_with_timeout(std::string_view service, std::string_view account) const {
  start_delete(service, account);
  run_delete(service, account);
}

void Keychain::delete_portal_item(std::string_view account) const {
  delete_with_timeout(portal_service_, account);
}

void Keychain::clear_all() const { begin_clear_all().run(); }

PendingClear Keychain::begin_clear_all() const {
  for (auto account : kPairingItems) start_delete(service_, account);
  return PendingClear(*this);
}

PendingClear::PendingClear(PendingClear&& other) noexcept
    : keychain_(other.keychain_), next_(std::exchange(other.next_, kPairingItems.size())) {}

PendingClear::~PendingClear() {
  for (; next_ < kPairingItems.size(); ++next_) {
    keychain_.pending_->delete_ended(key_of(keychain_.service_, kPairingItems[next_]));
  }
}

void PendingClear::run() && {
  for (; next_ < kPairingItems.size(); ++next_)
    keychain_.run_delete(keychain_.service_, kPairingItems[next_]);
}

}  // namespace ombrel::keychain
