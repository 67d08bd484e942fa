// A credential environment for tests: a fresh data directory, the in-memory keychain and a manual clock.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/identity.hpp"
#include "core/runtime/manual_clock.hpp"
#include "fakes/keychain/fake_keychain_store.hpp"
#include "keychain/keychain.hpp"
#include "portal/env.hpp"
#include "support/scratch.hpp"

namespace ombrel::portal::testing {

struct CredentialEnv {
  ombrel::testing::ScratchDir dir;
  core::ManualClock clock;
  std::shared_ptr<fakes::FakeKeychainStore> store = std::make_shared<fakes::FakeKeychainStore>();
  keychain::Keychain keychain{store, clock, std::string(identity::kAppIdentifier)};
  PortalLocks locks;
  PortalEnv env{dir.path(), keychain, clock, locks};

  ~CredentialEnv() { store->release(); }

  // Releases the keychain when it goes. Declared after the futures of calls that may hang in it, it lets
  // them finish before they are waited for, also when an assertion ends the test early.
  struct ReleaseOnExit {
    fakes::FakeKeychainStore& store;
    ~ReleaseOnExit() { store.release(); }
  };

  std::string portal_service() const { return keychain.portal_service(); }
  std::optional<std::string> item(std::string_view account) const {
    return store->value(portal_service(), account);
  }
  void put_item(std::string_view account, std::string_view value) {
    store->put(portal_service(), account, value);
  }
  std::int64_t now() const { return env.unix_now(); }
  // The same keychain, clock and locks over another data directory.
  PortalEnv at(std::filesystem::path data_dir) { return {std::move(data_dir), keychain, clock, locks}; }

  // Runs a call while the keychain hangs, lets the keychain's deadline pass, and returns its result.
  template <typename Call>
  auto with_hung_keychain(Call call) {
    store->hang();
    auto result = std::async(std::launch::async, call);
    clock.wait_for_parked(1);
    clock.advance(keychain::kWaitLimit);
    auto value = result.get();
    store->release();
    return value;
  }

  // Waits until no read of the job-site item is out. A read let go by a hang hands its answer to every
  // caller that came while it was out, so a store made to fail before that read has ended is not asked by
  // the next read. False when the read did not end within the deadline.
  bool wait_until_no_read_of(std::string_view account) const {
    // A read started now shares the one still out, or runs alone: either way it answers only once the
    // item has no read out.
    auto answer = keychain.start_read(portal_service(), account, "keychain-read")
                      .receive_for(core::real_clock(), std::chrono::seconds(60));
    return answer.has_value() || answer.error() == core::ReceiveError::Closed;
  }
};

}  // namespace ombrel::portal::testing
