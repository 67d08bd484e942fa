// An in-memory keychain for tests, that can hang and fail on demand.
//
//   auto store = std::make_shared<fakes::FakeKeychainStore>();
//   store->put("svc", "acct", "secret");           // seed an item
//   store->hang();                                 // every call blocks from now on ...
//   store->hang("remove");                         // ... or only the calls of one operation
//   store->hang("get", "acct");                    // ... or only those on one account (a call blocked by
//                                                  //     the hang before goes on)
//   store->wait_for_blocked(1);                    // ... (a test can wait until one is blocked)
//   store->release();                              // ... until released; blocked calls then go on
//   store->fail_with({KeychainError::Kind::Failed, "denied"});  // every call fails until cleared
//   store->fail_with({...}, "remove");             // ... or only the calls of one operation
//   store->fail_next("accounts", {...});           // the next call of one operation fails, once
//
// Release a hung store before the test ends, so threads left blocked in it can finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keychain/store.hpp"

namespace ombrel::fakes {

class FakeKeychainStore final : public keychain::Store {
 public:
  keychain::ReadResult get(std::string_view service, std::string_view account) override;
  std::expected<void, keychain::KeychainError> set(std::string_view service, std::string_view account,
                                                   std::string_view value) override;
  std::expected<void, keychain::KeychainError> remove(std::string_view service,
                                                      std::string_view account) override;
  std::expected<std::vector<std::string>, keychain::KeychainError> accounts(
      std::string_view service) override;

  void put(std::string_view service, std::string_view account, std::string_view value);
  std::optional<std::string> value(std::string_view service, std::string_view account) const;
  std::size_t size() const;
  // Blocks until the item is gone (threads left behind may delete it late), or the time-out.
  bool wait_for_absent(std::string_view service, std::string_view account,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  void hang();
  // Only calls of this operation ("get", "set", "remove" or "accounts") block, or only those on this account.
  void hang(std::string_view operation);
  void hang(std::string_view operation, std::string_view account);
  void release();
  void fail_with(std::optional<keychain::KeychainError> error);
  void fail_with(std::optional<keychain::KeychainError> error, std::string_view operation);
  void fail_next(std::string_view operation, keychain::KeychainError error);

  struct Call {
    std::string operation;  // "get", "set", "remove" or "accounts"
    std::string service;
    std::string account;  // empty for "accounts"
    std::string thread;   // the calling thread's name
  };
  std::vector<Call> call_log() const;

  // Calls made so far (including blocked ones) and calls blocked now.
  std::size_t calls() const;
  std::size_t blocked() const;
  bool wait_for_blocked(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  // Counts the call, blocks while hung, then gives the failure to return, if any.
  std::optional<keychain::KeychainError> enter(std::string_view operation, std::string_view service,
                                               std::string_view account);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  bool hung_ = false;
  std::optional<std::string> hung_operation_;  // nothing: every operation
  std::optional<std::string> hung_account_;    // nothing: every account
  std::optional<keychain::KeychainError> failure_;
  std::optional<std::string> failing_operation_;  // nothing: every operation
  std::map<std::string, keychain::KeychainError, std::less<>> fail_once_;
  std::vector<Call> log_;
  std::size_t blocked_ = 0;
};

}  // namespace ombrel::fakes
