// A backend client wired to the fake backend, a manual clock, an in-memory keychain, a recorded
// back-off (no real waiting) and a capture of every log line.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "core/log/capture_sink.hpp"
#include "core/runtime/manual_clock.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "fakes/keychain/fake_keychain_store.hpp"
#include "keychain/keychain.hpp"

namespace ombrel::api::testing {

inline constexpr std::string_view kDeviceToken = "dt_secret_device_token";
inline constexpr std::string_view kAnonKey = "anon_publishable_key";

class ApiFixture : public ::testing::Test {
 protected:
  ApiFixture() {
    auto services = std::make_shared<ApiServices>();
    services->clock = &clock_;
    services->jitter = [this](std::uint64_t cap) { return jitter_ == Jitter::Max ? cap : 0; };
    services->sleep = [this](std::chrono::milliseconds delay) {
      std::scoped_lock lock(mutex_);
      waits_.push_back(delay);
    };
    services->keychain = keychain_;
    services_ = services;
    http_ = make_http_client(shared_http_settings()).value();
  }
  ~ApiFixture() override { store_->release(); }

  ApiClient client(core::SecretText device_token = kDeviceToken,
                   std::optional<std::string> anon_key = std::string(kAnonKey)) const {
    return make_api_client(backend_.base_url() + "/", std::move(device_token), std::move(anon_key), http_,
                           services_);
  }

  // A client with an HTTP client of its own: no connection left open by an earlier call.
  ApiClient fresh_client(core::SecretText device_token = kDeviceToken) const {
    auto api = client(std::move(device_token));
    api.http = make_http_client(shared_http_settings()).value();
    return api;
  }

  std::vector<std::chrono::milliseconds> waits() const {
    std::scoped_lock lock(mutex_);
    return waits_;
  }

  // Every captured line at this level.
  std::vector<std::string> lines(log::Level level) const { return capture_.sink().messages(level); }

  // No captured line holds any of these texts.
  void expect_not_logged(std::initializer_list<std::string_view> secrets) const {
    for (const auto& record : capture_.sink().records()) {
      for (auto secret : secrets) EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    }
  }

  enum class Jitter { Zero, Max };
  Jitter jitter_ = Jitter::Max;
  fakes::FakeBackend backend_;
  core::ManualClock clock_;
  std::shared_ptr<fakes::FakeKeychainStore> store_ = std::make_shared<fakes::FakeKeychainStore>();
  std::shared_ptr<keychain::Keychain> keychain_ =
      std::make_shared<keychain::Keychain>(store_, clock_, "com.ombrel.worker");
  std::shared_ptr<const ApiServices> services_;
  std::shared_ptr<HttpTransport> http_;
  mutable log::ScopedCapture capture_;

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace ombrel::api::testing
