// The real program unpaired by the person in its panel while the keyring is locked, then stopped and started
// again with the keyring open: the pairing that ended stays ended. And unpaired while its first settings
// pull fails, then paired again from its page: the ended pairing's pull sends nothing more, and the next
// pairing starts as a first one does. The panel is worked through the desktop's accessibility bus, as an
// assistive tool would work it; the keyring is the wrapper's throwaway one, locked and unlocked over the
// Secret Service bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/backend_paths.hpp"
#include "core/identity.hpp"
#include "core/process/child.hpp"
#include "core/runtime/clock.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "fakes/backend/one_device_account.hpp"
#include "keychain/keychain.hpp"
#include "keychain/store.hpp"
#include "one_device_program.hpp"
#include "panel_access.hpp"
#include "support/desktop.hpp"
#include "support/scratch.hpp"
#include "support/test_keyring.hpp"
#include "support/wait.hpp"
#include "worker/pairing/give_back.hpp"
#include "worker/pairing/unpair_record.hpp"
#include "worker_program.hpp"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDeviceToken = "dt_unpair_program_token";
constexpr std::string_view kSession = "Bearer at_unpair_program";
constexpr std::string_view kSite = "acme.wd5.myworkdayjobs.com";
constexpr std::string_view kServerNow = R"("server_now":"2025-01-01T00:00:00Z")";

const std::string kState = api::edge_path(api::kQueueStateFunction);
const std::string kHeartbeat = api::edge_path(api::kHeartbeatFunction);
const std::string kQueue = api::edge_path(api::kQueueFunction);
const std::string kMintSession = api::edge_path(api::kMintSessionFunction);
const std::string kRevoke = api::edge_path(api::kRevokeFunction);
const std::string kNeedsYou = api::rpc_path(api::kNeedsYouListProcedure);
const std::string kRegister = api::edge_path(api::kRegisterFunction);

using ombrel::testing::open_the_unpair_sheet;
using ombrel::testing::PanelAccess;
using ombrel::testing::while_running;
using ombrel::testing::worker_data_dir;
using ombrel::testing::worker_log;
using ombrel::testing::worker_logged;

core::Child start_worker(const std::filesystem::path& home) {
  return ombrel::testing::start_panel_worker(home);
}

void stop_worker(core::Child& worker) {
  ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
  const auto status = worker.wait_for(60s);
  ASSERT_TRUE(status && status->has_value());
}

// A paired computer: the device token and a saved job-site password in the keyring, the settings naming
// the fake backend and the pairing.
class UnpairProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through wrapper.sh";
    ASSERT_TRUE(keychain_.set(keychain_.service(), keychain::kDeviceTokenAccount, kDeviceToken));
    ASSERT_TRUE(keychain_.set_portal_item(kSite, R"({"username":"ada","password":"site-secret"})"));
    backend_.reply(kState, {.body = R"({"auto_mode":false})"});
    backend_.reply(kHeartbeat, {.body = R"({"commands":[]})"});
    backend_.reply(kMintSession,
                   {.body = R"({"access_token":"at_unpair_program","refresh_token":"rt_unpair",)"
                            R"("expires_at":4102444800})"});
    backend_.reply(kNeedsYou, {.body = "[]"});
    backend_.handle(kQueue, [](const fakes::FakeRequest& request) {
      // Nothing to pick; the long polls are held as the server holds them.
      const auto body = nlohmann::json::parse(request.body, nullptr, false);
      const int wait = body.is_object() ? body.value("max_wait_seconds", 0) : 0;
      return fakes::FakeReply{.body = "{" + std::string(kServerNow) + "}",
                              .delay = std::chrono::seconds(wait)};
    });
    ombrel::testing::write_text(
        worker_data_dir(home_.path()) / "config.json",
        R"({"api_base":")" + backend_.base_url() +
            R"(","device_id":"dev-program","account_id":"acct-program","onboarding_seen":true})");
  }

  void TearDown() override { ombrel::testing::unlock_default_collection(); }

  bool keyring_holds(std::string_view service, std::string_view account) const {
    const auto read = store_->get(service, account);
    return !read || read->has_value();
  }

  // Started paired and working, its panel shown (a second start shows it) with the unpair sheet open, the
  // passwords' box ticked, the keyring locked unless told otherwise; then "Unpair" pressed.
  void unpair_in_the_panel(core::Child& worker, bool lock_keyring = true) {
    ASSERT_TRUE(while_running(
        worker, home_.path(), [&] { return backend_.count(kHeartbeat) >= 1; }, 90s))
        << worker_log(home_.path());
    ASSERT_EQ(backend_.requests_to(kHeartbeat).front().header("X-Ombrel-Device-Token"), kDeviceToken);
    ASSERT_NO_FATAL_FAILURE(open_the_unpair_sheet(worker, home_.path(), panel_));
    ASSERT_TRUE(while_running(
        worker, home_.path(), [&] { return panel_.press("check box", "Also forget my job site passwords"); },
        60s));
    ASSERT_TRUE(while_running(
        worker, home_.path(),
        [&] { return panel_.shows("check box", "Also forget my job site passwords", true); }, 30s));
    if (lock_keyring) ombrel::testing::lock_default_collection();
    ASSERT_TRUE(while_running(
        worker, home_.path(), [&] { return panel_.press("push button", "Unpair"); }, 60s));
    ASSERT_TRUE(while_running(
        worker, home_.path(),
        [&] { return worker_logged(home_.path(), "the person unpaired this computer from the panel"); }, 60s))
        << worker_log(home_.path());
  }

  // The pairing screen shows, the person types the code, and the account's next device is the only one on it.
  void pair_again(core::Child& worker, const fakes::OneDeviceAccount& account) {
    ASSERT_TRUE(while_running(
        worker, home_.path(), [&] { return panel_.shows("heading", "Pair this computer"); }, 90s))
        << worker_log(home_.path());
    ASSERT_TRUE(while_running(
        worker, home_.path(),
        [&] {
          return ombrel::testing::type_into_window(worker.pid(), "\b\b\b\b\b\b\b123456\n") &&
                 account.wait_for_registers(1, 15s);
        },
        120s))
        << worker_log(home_.path());
    ASSERT_TRUE(while_running(
        worker, home_.path(),
        [&] {
          return worker_logged(home_.path(), "paired successfully: device=dev-next, account=acct-program");
        },
        60s))
        << worker_log(home_.path());
    EXPECT_EQ(account.live(), (std::vector<std::string>{"dt_next_1"}));
  }

  // Started again with the keyring open: nothing of the ended pairing is used, and the keyring ends up
  // without its token and the forgotten password.
  void expect_the_pairing_stays_ended() {
    ombrel::testing::unlock_default_collection();
    const std::size_t before = backend_.total_requests();
    core::Child worker = start_worker(home_.path());
    const bool cleared = while_running(
        worker, home_.path(),
        [&] {
          return !keyring_holds(keychain_.service(), keychain::kDeviceTokenAccount) &&
                 !keyring_holds(keychain_.portal_service(), kSite) &&
                 !std::filesystem::exists(worker_data_dir(home_.path()) / "unpair_owed.json") &&
                 panel_.shows("heading", "Pair this computer");
        },
        90s);
    stop_worker(worker);
    EXPECT_TRUE(cleared) << worker_log(home_.path());
    const auto requests = backend_.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].header("X-Ombrel-Device-Token") == kDeviceToken) {
        EXPECT_EQ(requests[i].path, kRevoke) << "the ended pairing's token went to " << requests[i].path;
      }
      EXPECT_NE(requests[i].header("Authorization"), kSession) << requests[i].path;
    }
    EXPECT_EQ(worker_log(home_.path()).find("PANIC"), std::string::npos);
  }

  ombrel::testing::ScratchDir home_;
  std::shared_ptr<keychain::Store> store_ = keychain::make_secret_service_store();
  const keychain::Keychain keychain_{store_, core::real_clock(), std::string(identity::kAppIdentifier)};
  fakes::FakeBackend backend_;
  PanelAccess panel_;
};

// The backend is down for revokes when the person unpairs on an account that takes one worker. Through a
// restart while it stays down, the ended pairing's token is kept only for its give-back, and used for nothing
// else; once the backend answers, a start gives the device back, its token goes, and the next pairing on that
// account works.
TEST_F(UnpairProgram, WithTheBackendDownTheDeviceIsGivenBackOnceItAnswersAndTheNextPairingWorks) {
  fakes::OneDeviceAccount account(backend_, "dt_next_", [](std::string_view token, int) {
    return R"({"device_token":")" + std::string(token) +
           R"(","device_id":"dev-next","account_id":"acct-program"})";
  });
  account.adopt(std::string(kDeviceToken));
  account.fail_revokes(true);
  const std::string item = worker::give_back_item(worker::token_fingerprint(kDeviceToken));
  const auto give_back_file = worker_data_dir(home_.path()) / worker::kGiveBackFile;
  {
    core::Child worker = start_worker(home_.path());
    unpair_in_the_panel(worker, false);
    ASSERT_TRUE(while_running(
        worker, home_.path(), [&] { return worker_logged(home_.path(), "device unpaired"); }, 60s))
        << worker_log(home_.path());
    ASSERT_TRUE(while_running(
        worker, home_.path(), [&] { return account.wait_for_revokes(1, 0s); }, 60s));
    stop_worker(worker);
  }
  expect_the_pairing_stays_ended();
  EXPECT_EQ(keychain_.get(keychain_.service(), item), kDeviceToken) << worker_log(home_.path());
  EXPECT_TRUE(std::filesystem::exists(give_back_file));
  EXPECT_EQ(account.live(), (std::vector<std::string>{std::string(kDeviceToken)}));

  // The backend answers again.
  account.fail_revokes(false);
  core::Child worker = start_worker(home_.path());
  ASSERT_TRUE(while_running(
      worker, home_.path(),
      [&] { return account.live().empty() && !std::filesystem::exists(give_back_file); }, 60s))
      << worker_log(home_.path());
  ASSERT_TRUE(while_running(
      worker, home_.path(), [&] { return !keyring_holds(keychain_.service(), item); }, 30s));
  EXPECT_TRUE(worker_logged(home_.path(), "the backend confirmed giving back device dev-program"));
  ASSERT_NO_FATAL_FAILURE(pair_again(worker, account));
  ombrel::testing::stop_in_order(worker, home_.path());
}

// A small file system of its own mounted over a folder while it lives (the tests run as root); `mounted()`
// false where mounting is not allowed.
class ScopedTmpfs {
 public:
  ScopedTmpfs(std::filesystem::path at, std::string_view size) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, ("size=" + std::string(size)).c_str()) == 0;
  }
  ~ScopedTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// Writes `path` until its file system has no room left.
void fill(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  const std::string block(4096, 'x');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
  }
}

// The worker's data folder is full (its logs on a file system of their own) when the person unpairs with the
// backend down for revokes: nothing of the give-back may reach the disk. Room is made and the program quit;
// once the backend answers, the next start still gives the device back, and the next pairing works.
TEST_F(UnpairProgram, WithTheDiskFullTheDeviceIsGivenBackOnceTheBackendAnswers) {
  const auto data_dir = worker_data_dir(home_.path());
  const std::string config = ombrel::testing::read_text(data_dir / "config.json");
  ScopedTmpfs data(data_dir, "1m");
  if (!data.mounted()) GTEST_SKIP() << "can't mount a file system here";
  ScopedTmpfs logs(data_dir / "logs", "64m");
  ASSERT_TRUE(logs.mounted());
  ombrel::testing::write_text(data_dir / "config.json", config);
  fakes::OneDeviceAccount account(backend_, "dt_next_", [](std::string_view token, int) {
    return R"({"device_token":")" + std::string(token) +
           R"(","device_id":"dev-next","account_id":"acct-program"})";
  });
  account.adopt(std::string(kDeviceToken));
  account.fail_revokes(true);
  {
    core::Child worker = start_worker(home_.path());
    ASSERT_TRUE(while_running(
        worker, home_.path(), [&] { return backend_.count(kHeartbeat) >= 1; }, 90s))
        << worker_log(home_.path());
    fill(data_dir / "filler");
    unpair_in_the_panel(worker, false);
    ASSERT_TRUE(while_running(
        worker, home_.path(), [&] { return account.wait_for_revokes(1, 0s); }, 60s))
        << worker_log(home_.path());
    std::filesystem::remove(data_dir / "filler");
    stop_worker(worker);
  }
  EXPECT_EQ(account.live(), (std::vector<std::string>{std::string(kDeviceToken)}));

  account.fail_revokes(false);
  const std::size_t before = backend_.total_requests();
  core::Child worker = start_worker(home_.path());
  ASSERT_TRUE(while_running(
      worker, home_.path(), [&] { return account.live().empty(); }, 60s))
      << "the device stayed on the account\n"
      << worker_log(home_.path());
  ASSERT_NO_FATAL_FAILURE(pair_again(worker, account));
  const auto requests = backend_.requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (requests[i].header("X-Ombrel-Device-Token") == kDeviceToken) {
      EXPECT_EQ(requests[i].path, kRevoke) << "the given-back token went to " << requests[i].path;
    }
  }
  ombrel::testing::stop_in_order(worker, home_.path());
}

// Stopped while the unpair still waits on the locked keyring: the forget of the passwords is not lost.
TEST_F(UnpairProgram, AStopDuringTheUnpairLeavesThePasswordsForgottenAfterARestart) {
  backend_.reply(kRevoke, {.body = R"({"revoked":true,)" + std::string(kServerNow) + "}"});
  core::Child worker = start_worker(home_.path());
  unpair_in_the_panel(worker);
  stop_worker(worker);
  expect_the_pairing_stays_ended();
}

// What the backend saw of one route, in arrival order: the device token each request carried, its body and
// when it came. The first request can be held until the test lets it go.
class RouteLog {
 public:
  struct Seen {
    std::string token;
    std::string body;
    std::chrono::steady_clock::time_point at;
  };

  explicit RouteLog(bool hold_first) : hold_first_(hold_first) {}

  // Records the request and gives its place (0 for the first), the first one once it is let go.
  std::size_t arrive(const fakes::FakeRequest& request) {
    std::unique_lock lock(mutex_);
    const std::size_t place = seen_.size();
    seen_.push_back({request.header("X-Ombrel-Device-Token").value_or(""), request.body,
                     std::chrono::steady_clock::now()});
    changed_.notify_all();
    if (place == 0 && hold_first_) changed_.wait(lock, [&] { return let_go_; });
    return place;
  }

  bool wait_for(std::size_t count, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return seen_.size() >= count; });
  }
  std::vector<Seen> seen() {
    const std::scoped_lock lock(mutex_);
    return seen_;
  }
  // The first of those that came at or after `since`.
  std::optional<Seen> first_since(std::chrono::steady_clock::time_point since) {
    const std::scoped_lock lock(mutex_);
    for (const Seen& one : seen_) {
      if (one.at >= since) return one;
    }
    return std::nullopt;
  }
  void let_go() {
    {
      const std::scoped_lock lock(mutex_);
      let_go_ = true;
    }
    changed_.notify_all();
  }

 private:
  const bool hold_first_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  bool let_go_ = false;
};

int max_wait_of(const std::string& body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  return parsed.is_object() ? parsed.value("max_wait_seconds", -1) : -1;
}

// Started paired and working, its first settings pull failing: the backend holds that pull's first
// request and refuses it, and every later one but the next pairing's, with 503. The first heartbeat is held
// too, so the last beat of the pairing ends when the pairing does. Then the person unpairs in the panel and
// pairs again from the page, and the backend hands out `next_token`.
class PairedAgainProgram : public UnpairProgram {
 protected:
  void SetUp() override {
    UnpairProgram::SetUp();
    backend_.handle(kState, [settings = settings_](const fakes::FakeRequest& request) {
      // The next pairing's pull is the one that comes while the first is held.
      if (settings->arrive(request) == 1) return fakes::FakeReply{.body = R"({"auto_mode":false})"};
      return fakes::FakeReply{.status = 503, .body = R"({"error":{"code":"E_UNAVAILABLE"}})"};
    });
    backend_.handle(kHeartbeat, [beats = beats_](const fakes::FakeRequest& request) {
      beats->arrive(request);
      return fakes::FakeReply{.body = R"({"commands":[]})"};
    });
    backend_.handle(kQueue, [pulls = pulls_](const fakes::FakeRequest& request) {
      pulls->arrive(request);
      // Nothing to pick; the long polls are held as the server holds them.
      const int wait = std::max(max_wait_of(request.body), 0);
      return fakes::FakeReply{.body = "{" + std::string(kServerNow) + "}",
                              .delay = std::chrono::seconds(wait)};
    });
    backend_.reply(kRevoke, {.body = R"({"revoked":true,)" + std::string(kServerNow) + "}"});
  }

  // The held requests are let go before the backend goes.
  void TearDown() override {
    settings_->let_go();
    beats_->let_go();
    UnpairProgram::TearDown();
  }

  void unpair_and_pair_again(const std::string& next_token) {
    backend_.handle(kRegister, [registers = registers_, next_token](const fakes::FakeRequest& request) {
      registers->arrive(request);
      return fakes::FakeReply{.body = R"({"device_token":")" + next_token +
                                      R"(","device_id":"dev-next","account_id":"acct-program"})"};
    });
    core::Child worker = start_worker(home_.path());
    // Working: the first settings pull and the first beat are held, and a long poll follows the first
    // queue pull, which was answered.
    ASSERT_TRUE(while_running(
        worker, home_.path(), [&] { return settings_->wait_for(1, 0s); }, 90s))
        << worker_log(home_.path());
    ASSERT_TRUE(while_running(
        worker, home_.path(), [&] { return beats_->wait_for(1, 0s); }, 90s))
        << worker_log(home_.path());
    ASSERT_TRUE(while_running(
        worker, home_.path(),
        [&] {
          for (const auto& pull : pulls_->seen()) {
            if (max_wait_of(pull.body) == 25) return true;
          }
          return false;
        },
        90s))
        << worker_log(home_.path());

    // The person unpairs in the panel (a second start shows it) ...
    ASSERT_NO_FATAL_FAILURE(open_the_unpair_sheet(worker, home_.path(), panel_));
    ASSERT_TRUE(while_running(
        worker, home_.path(), [&] { return panel_.shows("check box", "Also forget my job site passwords"); },
        60s));
    ASSERT_TRUE(while_running(
        worker, home_.path(), [&] { return panel_.press("push button", "Unpair"); }, 60s));
    ASSERT_TRUE(while_running(
        worker, home_.path(),
        [&] { return worker_logged(home_.path(), "the person unpaired this computer from the panel"); }, 60s))
        << worker_log(home_.path());

    // ... and pairs it again from the page, as a person types the code.
    ASSERT_TRUE(while_running(
        worker, home_.path(),
        [&] {
          return ombrel::testing::type_into_window(worker.pid(), "\b\b\b\b\b\b\b123456\n") &&
                 registers_->wait_for(1, 15s);
        },
        120s))
        << worker_log(home_.path());
    const auto registered = registers_->seen().front().at;
    ASSERT_TRUE(while_running(
        worker, home_.path(), [&] { return settings_->wait_for(2, 0s); }, 30s))
        << "no settings pulled for the next pairing\n"
        << worker_log(home_.path());
    EXPECT_EQ(settings_->seen()[1].token, next_token);

    // The ended pairing's first pull gets its failure only now: nothing more of it is sent.
    settings_->let_go();
    EXPECT_FALSE(ombrel::testing::eventually([&] { return settings_->seen().size() > 2; }, 5s))
        << "the ended pairing's settings pull was sent again, with the token "
        << (settings_->seen().back().token == next_token ? "of the next pairing" : "of the ended one");

    // The next pairing starts as a first one does: its first queue pull asks the server not to wait, and
    // its first beat goes out at once, not when the ended pairing's next one would have.
    std::optional<RouteLog::Seen> first_pull;
    ASSERT_TRUE(while_running(
        worker, home_.path(), [&] { return (first_pull = pulls_->first_since(registered)).has_value(); },
        60s))
        << worker_log(home_.path());
    EXPECT_EQ(first_pull->token, next_token);
    EXPECT_EQ(max_wait_of(first_pull->body), 0) << first_pull->body;
    std::optional<RouteLog::Seen> first_beat;
    ASSERT_TRUE(while_running(
        worker, home_.path(), [&] { return (first_beat = beats_->first_since(registered)).has_value(); },
        60s))
        << worker_log(home_.path());
    EXPECT_EQ(first_beat->token, next_token);
    EXPECT_LT(first_beat->at - registered, 10s) << "the next pairing's first beat waited";

    ombrel::testing::stop_in_order(worker, home_.path());
  }

  std::shared_ptr<RouteLog> settings_ = std::make_shared<RouteLog>(true);
  std::shared_ptr<RouteLog> beats_ = std::make_shared<RouteLog>(true);
  std::shared_ptr<RouteLog> pulls_ = std::make_shared<RouteLog>(false);
  std::shared_ptr<RouteLog> registers_ = std::make_shared<RouteLog>(false);
};

TEST_F(PairedAgainProgram, AFailingFirstSettingsPullEndsWithItsPairingAndTheNextWithANewTokenStartsAfresh) {
  unpair_and_pair_again("dt_next_pairing_token");
}

TEST_F(PairedAgainProgram,
       AFailingFirstSettingsPullEndsWithItsPairingAndTheNextWithTheSameTokenStartsAfresh) {
  unpair_and_pair_again(std::string(kDeviceToken));
}

// An unpaired computer on an account that takes one worker. The person pairs from the page while the keyring
// does not answer (its daemon stopped), and the pairing is stopped or fails at its token write.
class StoppedPairingProgram : public ombrel::testing::OneDeviceProgram {
 protected:
  // With the backend down for revokes, the pairing is stopped at its token write (SIGTERM while the keyring
  // does not answer) or fails there (the write's time-out, then a quit), and the keyring answers again before
  // the program ends, or only after it: it may take the pairing's queued write to "device-token" then. A
  // start while the backend is still down can't give the device back and uses its token for nothing else; the
  // first start after it answers does, the token goes from "device-token" too, and the next pairing on the
  // account works.
  void end_the_pairing_at_its_token_write_and_pair_again(bool stopped) {
    account_.fail_revokes(true);
    {
      core::Child worker = start_worker(home_.path());
      ASSERT_TRUE(
          ombrel::testing::eventually([&] { return panel_.shows("heading", "Pair this computer"); }, 90s))
          << worker_log(home_.path());
      frozen_.emplace();
      pair_in_the_panel(worker, 1);
      if (!stopped) {
        ASSERT_TRUE(while_running(
            worker, home_.path(),
            [&] { return worker_logged(home_.path(), "the device token could not be kept"); }, 60s))
            << worker_log(home_.path());
        frozen_.reset();
        ASSERT_TRUE(while_running(
            worker, home_.path(), [&] { return keyring_holds(given_back_item("dt_one_device_1")); }, 30s))
            << worker_log(home_.path());
        stop_within_bound(worker);
      } else {
        const std::size_t revokes = account_.revokes();
        ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
        frozen_.reset();
        const auto status = worker.wait_for(60s);
        ASSERT_TRUE(status && status->has_value());
        EXPECT_EQ((*status)->code, 0);
        ombrel::testing::expect_orderly_shutdown(home_.path());
        EXPECT_GT(account_.revokes(), revokes) << "the stopped pairing's device was not given back";
      }
    }
    EXPECT_EQ(account_.live(), (std::vector<std::string>{"dt_one_device_1"}));
    // The device stays owed, in its own item or as the "device-token" copy the keyring took late.
    const bool in_device_token = device_token() == "dt_one_device_1";
    EXPECT_TRUE(keyring_holds(given_back_item("dt_one_device_1")) || in_device_token)
        << worker_log(home_.path());

    // Started again while the backend is still down: the device stays owed, its token used for nothing else.
    {
      const std::size_t requests = backend_.total_requests();
      const std::size_t revokes = account_.revokes();
      core::Child worker = start_worker(home_.path());
      ASSERT_TRUE(while_running(
          worker, home_.path(), [&] { return account_.wait_for_revokes(revokes + 1, 0s); }, 60s))
          << worker_log(home_.path());
      stop_within_bound(worker);
      expect_only_revokes_carry("dt_one_device_1", requests);
    }
    EXPECT_EQ(account_.live(), (std::vector<std::string>{"dt_one_device_1"}));
    EXPECT_TRUE(keyring_holds(given_back_item("dt_one_device_1")) || device_token() == "dt_one_device_1");

    // The backend answers: the next start gives the device back, the token goes from the keyring, and the
    // next pairing is not refused.
    account_.fail_revokes(false);
    const std::size_t requests = backend_.total_requests();
    core::Child again = start_worker(home_.path());
    ASSERT_TRUE(while_running(
        again, home_.path(), [&] { return account_.live().empty(); }, 60s))
        << worker_log(home_.path());
    ASSERT_TRUE(while_running(
        again, home_.path(),
        [&] {
          return !keyring_holds(given_back_item("dt_one_device_1")) && device_token() != "dt_one_device_1";
        },
        30s))
        << (in_device_token ? "\"device-token\" held it after the exit\n" : "") << worker_log(home_.path());
    pair_in_the_panel(again, 2);
    expect_paired_as(again, 2);
    expect_only_revokes_carry("dt_one_device_1", requests);
    ombrel::testing::stop_in_order(again, home_.path());
  }
};

TEST_F(StoppedPairingProgram, GivesTheDeviceBackWithinItsBoundAndTheNextPairingAfterARestartWorks) {
  core::Child worker = start_worker(home_.path());
  ASSERT_TRUE(ombrel::testing::eventually([&] { return panel_.shows("heading", "Pair this computer"); }, 90s))
      << worker_log(home_.path());
  frozen_.emplace();
  pair_in_the_panel(worker, 1);
  stop_within_bound(worker);
  EXPECT_TRUE(account_.live().empty()) << "the stopped pairing's device stayed on the account\n"
                                       << worker_log(home_.path());
  EXPECT_TRUE(worker_logged(home_.path(), "the backend confirmed giving back device dev-1"))
      << worker_log(home_.path());

  // The keyring answers again and the computer starts anew: the next pairing is not refused.
  frozen_.reset();
  core::Child again = start_worker(home_.path());
  pair_in_the_panel(again, 2);
  ASSERT_TRUE(ombrel::testing::eventually(
      [&] { return worker_logged(home_.path(), "paired successfully: device=dev-2, account=acct-one"); },
      60s))
      << worker_log(home_.path());
  EXPECT_EQ(account_.live(), (std::vector<std::string>{"dt_one_device_2"}));
  ombrel::testing::stop_in_order(again, home_.path());
}

TEST_F(StoppedPairingProgram, StoppedAtItsTokenWriteWithTheBackendDownTheDeviceIsGivenBackOnceItAnswers) {
  end_the_pairing_at_its_token_write_and_pair_again(true);
}

TEST_F(StoppedPairingProgram, FailedAtItsTokenWriteWithTheBackendDownTheDeviceIsGivenBackOnceItAnswers) {
  end_the_pairing_at_its_token_write_and_pair_again(false);
}

// The keyring does not answer at start, so the worker starts on the pairing screen although the keyring holds
// the last pairing's token. The person pairs anew and the desktop ends the program while the new token waits
// to be written; the keyring answers again meanwhile. The last pairing's token survives, and the next start
// is paired with it; only the new device is given back.
TEST_F(StoppedPairingProgram, ALockedKeyringAtStartKeepsTheLastPairingsTokenThroughAStoppedPairing) {
  ASSERT_TRUE(keychain_.set(keychain_.service(), keychain::kDeviceTokenAccount, "dt_last"));
  ombrel::testing::write_text(
      worker_data_dir(home_.path()) / "config.json",
      R"({"api_base":")" + backend_.base_url() +
          R"(","device_id":"dev-last","account_id":"acct-one","onboarding_seen":true})");
  frozen_.emplace();
  {
    core::Child worker = start_worker(home_.path());
    pair_in_the_panel(worker, 1);
    ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
    frozen_.reset();
    const auto status = worker.wait_for(60s);
    ASSERT_TRUE(status && status->has_value());
    EXPECT_EQ((*status)->code, 0);
  }
  EXPECT_EQ(keychain_.get(keychain_.service(), keychain::kDeviceTokenAccount), "dt_last")
      << worker_log(home_.path());
  EXPECT_TRUE(account_.live().empty()) << "the new device stayed on the account\n"
                                       << worker_log(home_.path());

  const std::size_t beats = backend_.count(kHeartbeat);
  core::Child again = start_worker(home_.path());
  ASSERT_TRUE(while_running(
      again, home_.path(), [&] { return backend_.count(kHeartbeat) > beats; }, 60s))
      << worker_log(home_.path());
  EXPECT_EQ(backend_.requests_to(kHeartbeat).back().header("X-Ombrel-Device-Token"), "dt_last");
  ombrel::testing::stop_in_order(again, home_.path());
}

// The desktop ends the program while a pairing that failed at the keyring waits, within the shutdown's bound,
// for its device's token to be kept, and the person types the code once more meanwhile: the pair command
// taken after the quit registers nothing.
TEST_F(StoppedPairingProgram, NothingRegistersAfterTheQuit) {
  account_.fail_revokes(true);
  core::Child worker = start_worker(home_.path());
  ASSERT_TRUE(ombrel::testing::eventually([&] { return panel_.shows("heading", "Pair this computer"); }, 90s))
      << worker_log(home_.path());
  frozen_.emplace();
  pair_in_the_panel(worker, 1);
  ASSERT_TRUE(while_running(
      worker, home_.path(), [&] { return worker_logged(home_.path(), "the device token could not be kept"); },
      60s))
      << worker_log(home_.path());
  ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
  // The window may be gone already when the shutdown ends first: then nothing takes the code.
  const bool typed = ombrel::testing::type_into_window(worker.pid(), "\b\b\b\b\b\b\b123456\n");
  const auto status = worker.wait_for(60s);
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->code, 0);
  // Once it has ended nothing more can register: what the account saw is all there is.
  EXPECT_EQ(account_.registers(), 1U) << "a pairing registered after the quit\n" << worker_log(home_.path());
  if (!worker_logged(home_.path(), "the worker is quitting; not pairing")) {
    std::cout << "[ note     ] the code "
              << (typed ? "reached the window but was not taken" : "was not typed") << " before the exit\n";
  }
}

}  // namespace
}  // namespace ombrel
