/*
 * Simulates a keychain with a map keyed by service and account, plus faults that a test can switch
 * on from another thread. The four store operations first go through enter, which logs the call,
 * waits out a matching hang and picks a failure; they touch the items only when it gives none. One
 * mutex guards the state, and one condition variable wakes both the blocked calls and the tests
 * waiting for a blocked call or a vanished item. Seeding with put and reading with value skip
 * enter, so they are neither logged nor held.
 */
#include "fakes/keychain/fake_keychain_store.hpp"

#include "core/runtime/named_thread.hpp"

namespace ombrel::fakes {

using keychain::KeychainError;

std::optional<KeychainError> FakeKeychainStore::enter(std::string_view operation, std::string_view service,
                                                      std::string_view account) {
  std::unique_lock lock(mutex_);
  log_.push_back(
      Call{std::string(operation), std::string(service), std::string(account), core::current_thread_name()});
  // Both filters must match, and an unset one matches anything: after hang("get", "acct"), a get
  // on "other" passes, and so does a remove on "acct". The filters are read afresh at each
  // wake-up, so a narrower hang frees the calls it no longer covers.
  const auto held = [&] {
    return hung_ && (!hung_operation_ || *hung_operation_ == operation) &&
           (!hung_account_ || *hung_account_ == account);
  };
  // Only a call that the hang holds counts as blocked, so a test waiting for one is not fooled by a call
  // passing through.
  if (held()) {
    ++blocked_;
    changed_.notify_all();
    // The wait gives up mutex_, so other calls, hang and release can still get in.
    changed_.wait(lock, [&] { return !held(); });
    --blocked_;
  }
  changed_.notify_all();
  // Looked up after the hang, so a held call uses up its one-time failure when it is released. It
  // goes before the lasting failure, which then applies from the next call on.
  if (const auto once = fail_once_.find(operation); once != fail_once_.end()) {
    auto failure = std::move(once->second);
    fail_once_.erase(once);
    return failure;
  }
  if (failing_operation_ && *failing_operation_ != operation) return std::nullopt;
  return failure_;
}

keychain::ReadResult FakeKeychainStore::get(std::string_view service, std::string_view account) {
  if (auto failure = enter("get", service, account)) return std::unexpected(*failure);
  // enter has unlocked by now, so this does not deadlock, and a call that was held reads the items
  // as they are after the release.
  std::scoped_lock lock(mutex_);
  const auto it = items_.find({std::string(service), std::string(account)});
  // A missing item is a success holding an empty optional, not an error.
  if (it == items_.end()) return std::optional<core::SecureBuffer>();
  return std::optional<core::SecureBuffer>(core::SecureBuffer::copy_of(it->second));
}

std::expected<void, KeychainError> FakeKeychainStore::set(std::string_view service, std::string_view account,
                                                          std::string_view value) {
  if (auto failure = enter("set", service, account)) return std::unexpected(*failure);
  put(service, account, value);
  return {};
}

std::expected<void, KeychainError> FakeKeychainStore::remove(std::string_view service,
                                                             std::string_view account) {
  if (auto failure = enter("remove", service, account)) return std::unexpected(*failure);
  {
    std::scoped_lock lock(mutex_);
    items_.erase({std::string(service), std::string(account)});
  }
  // Wakes wait_for_absent, which would otherwise sleep on until another notification or its
  // time-out.
  changed_.notify_all();
  return {};
}

std::expected<std::vector<std::string>, KeychainError> FakeKeychainStore::accounts(std::string_view service) {
  if (auto failure = enter("accounts", service, "")) return std::unexpected(*failure);
  std::scoped_lock lock(mutex_);
  std::vector<std::string> found;
  // The map sorts by service, then account, so the names come out in ascending order.
  for (const auto& item : items_) {
    if (item.first.first == service) found.push_back(item.first.second);
  }
  return found;
}

void FakeKeychainStore::put(std::string_view service, std::string_view account, std::string_view value) {
  std::scoped_lock lock(mutex_);
  items_[{std::string(service), std::string(account)}] = std::string(value);
}

std::optional<std::string> FakeKeychainStore::value(std::string_view service,
                                                    std::string_view account) const {
  std::scoped_lock lock(mutex_);
  const auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

bool FakeKeychainStore::wait_for_absent(std::string_view service, std::string_view account,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return !items_.contains({std::string(service), std::string(account)});
  });
}

std::size_t FakeKeychainStore::size() const {
  std::scoped_lock lock(mutex_);
  return items_.size();
}

void FakeKeychainStore::hang() {
  std::scoped_lock lock(mutex_);
  hung_ = true;
  // Without these resets, hang() after hang("get") would still hold only get calls.
  hung_operation_.reset();
  hung_account_.reset();
  changed_.notify_all();
}

void FakeKeychainStore::hang(std::string_view operation) {
  std::scoped_lock lock(mutex_);
  hung_ = true;
  hung_operation_ = std::string(operation);
  hung_account_.reset();
  // Blocked calls must test the new filter: a get held by hang() goes on after hang("remove").
  changed_.notify_all();
}

void FakeKeychainStore::hang(std::string_view operation, std::string_view account) {
  std::scoped_lock lock(mutex_);
  hung_ = true;
  hung_operation_ = std::string(operation);
  hung_account_ = std::string(account);
  changed_.notify_all();
}

void FakeKeychainStore::release() {
  {
    std::scoped_lock lock(mutex_);
    hung_ = false;
  }
  changed_.notify_all();
}

void FakeKeychainStore::fail_with(std::optional<KeychainError> error) {
  std::scoped_lock lock(mutex_);
  failure_ = std::move(error);
  // An operation named by an earlier fail_with would otherwise still limit this failure.
  failing_operation_.reset();
}

void FakeKeychainStore::fail_with(std::optional<KeychainError> error, std::string_view operation) {
  std::scoped_lock lock(mutex_);
  failure_ = std::move(error);
  failing_operation_ = std::string(operation);
}

void FakeKeychainStore::fail_next(std::string_view operation, KeychainError error) {
  std::scoped_lock lock(mutex_);
  // A second failure for the same operation replaces a pending one; they do not queue up.
  fail_once_.insert_or_assign(std::string(operation), std::move(error));
}

std::size_t FakeKeychainStore::calls() const {
  std::scoped_lock lock(mutex_);
  return log_.size();
}

std::vector<FakeKeychainStore::Call> FakeKeychainStore::call_log() const {
  std::scoped_lock lock(mutex_);
  return log_;
}

std::size_t FakeKeychainStore::blocked() const {
  std::scoped_lock lock(mutex_);
  // After a release the woken threads lower blocked_ one at a time, as each gets the mutex; giving
  // 0 once hung_ is false hides that delay from tests.
  return hung_ ? blocked_ : 0;
}

bool FakeKeychainStore::wait_for_blocked(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return hung_ && blocked_ >= count; });
}

}  // namespace ombrel::fakes
