// The job-site password commands through the invoke handler, against the in-memory keychain, the fake
// owner check and the fake backend: what each replies, what it leaves in the keychain, the index and the
// map files, whether it requeues and pushes, and that no password reaches a log line.
#include "panel/password_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/backend_paths.hpp"
#include "app/app.hpp"
#include "config/map_file.hpp"
#include "core/encoding/hex.hpp"
#include "core/time/rfc3339.hpp"
#include "lockbox/key_store.hpp"
#include "lockbox/lock_key.hpp"
#include "lockbox/pull.hpp"
#include "lockbox/sealer.hpp"
#include "lockbox/vault.hpp"
#include "panel_harness.hpp"
#include "portal/index.hpp"
#include "portal/workday_account.hpp"
#include "startup/lockbox_pull_host.hpp"

namespace ombrel::panel {
namespace {

using platform::OwnerAuthOutcome;
using portal::PortalReason;
using portal::PortalRow;
using portal::PortalSource;
using portal::PortalStatus;
using testing::PanelHarness;
using testing::PanelOptions;
using namespace std::chrono_literals;

const std::string kAcme = "acme.wd5.myworkdayjobs.com";
const std::string kRequeuePath = "/functions/v1/" + std::string(api::kRequeuePortalParksFunction);

PortalRow row(std::string host, PortalStatus status = PortalStatus::Ok,
              std::optional<PortalReason> reason = std::nullopt) {
  return PortalRow{std::move(host), "me@example.com",    status,
                   reason,          PortalSource::Phone, "2025-01-01T00:00:00Z"};
}

std::string secret_json(const std::string& username, const std::string& password) {
  return nlohmann::json{
      {"username", username}, {"password", password}, {"iat", 1700000000}, {"source", "web"}}
      .dump();
}

std::string save_args(const std::string& link, const std::string& username, const std::string& password,
                      bool replace) {
  return nlohmann::json{
      {"input",
       {{"link_or_host", link}, {"username", username}, {"password", password}, {"replace", replace}}}}
      .dump();
}

std::string host_args(const std::string& host) { return nlohmann::json{{"host", host}}.dump(); }

nlohmann::json parsed(const platform::InvokeOutcome& outcome) {
  EXPECT_TRUE(outcome.ok) << outcome.text;
  return outcome.ok ? nlohmann::json::parse(outcome.text) : nlohmann::json();
}

class Passwords : public ::testing::Test {
 protected:
  Passwords() { p.backend.reply(kRequeuePath, {.body = R"({"requeued":2})"}); }

  const std::string& service() const { return p.h.keychain.portal_service(); }
  std::optional<std::string> item(const std::string& account) const {
    return p.h.store->value(service(), account);
  }
  void seed(const std::vector<PortalRow>& rows) { ASSERT_TRUE(portal::write_index(p.h.data.path(), rows)); }
  std::vector<PortalRow> index() const { return portal::load_index(p.h.data.path()); }
  config::NumberMap map_file(std::string_view name) const {
    return config::read_number_map(p.h.data.path(), name);
  }
  // A saved password with a previous copy and an account wall on record.
  void seed_saved_site(const std::string& host, const std::string& password, const std::string& previous) {
    seed({row(host, PortalStatus::Failed, PortalReason::WrongPassword)});
    p.h.store->put(service(), host, secret_json("me@example.com", password));
    p.h.store->put(service(), host + "#prev", secret_json("old@example.com", previous));
    ASSERT_TRUE(
        config::update_number_map(p.h.data.path(), config::kLockboxPrevFile, [&](config::NumberMap& m) {
          m[host] = 1;
          m["other.wd1.myworkdayjobs.com"] = 2;
        }));
    ASSERT_TRUE(config::update_number_map(p.h.data.path(), config::kLockboxWallsFile,
                                          [&](config::NumberMap& m) { m[host] = 3; }));
  }

  PanelHarness p;
};

TEST_F(Passwords, ListIsInHostByteOrderAndShowsHostsBeingSignedInTo) {
  seed({row("globex.wd1.myworkdayjobs.com", PortalStatus::Failed, PortalReason::Locked), row(kAcme),
        row("acme.wd5.myworkdayjobs.com.x"), row("Zeta.wd1.myworkdayjobs.com")});
  portal::SigningIn signing_in("globex.wd1.myworkdayjobs.com");

  const auto listed = parsed(p.call("portal_list"));
  std::vector<std::string> hosts;
  for (const auto& r : listed) hosts.push_back(r["host"]);
  EXPECT_EQ(hosts, (std::vector<std::string>{"Zeta.wd1.myworkdayjobs.com", kAcme, kAcme + ".x",
                                             "globex.wd1.myworkdayjobs.com"}));
  EXPECT_EQ(listed[3], (nlohmann::json{{"host", "globex.wd1.myworkdayjobs.com"},
                                       {"username", "me@example.com"},
                                       {"status", "signing_in"},
                                       {"source", "phone"},
                                       {"updated_at", "2025-01-01T00:00:00Z"}}));
  // Only the reply says so; the file keeps the stored status.
  EXPECT_EQ(index()[0].status, PortalStatus::Failed);
  EXPECT_EQ(index()[0].reason, PortalReason::Locked);
  EXPECT_EQ(p.pushes(), 0U);

  PanelHarness empty;
  EXPECT_EQ(empty.call("portal_list").text, "[]");
}

TEST_F(Passwords, SaveRefusalsAreReplyCodesAndChangeNothing) {
  seed({row(kAcme)});
  p.h.store->put(service(), kAcme, secret_json("me@example.com", "kept"));
  struct Case {
    std::string what, args, code;
  };
  const Case cases[] = {
      {"not workday", save_args("https://jobs.lever.co/acme", "me", "pw", false), "not_workday"},
      {"http link", save_args("http://globex.wd1.myworkdayjobs.com/", "me", "pw", false), "not_workday"},
      {"blank username", save_args("globex.wd1.myworkdayjobs.com", " \t ", "pw", false), "bad_input"},
      {"255-byte username", save_args("globex.wd1.myworkdayjobs.com", std::string(255, 'u'), "pw", false),
       "bad_input"},
      {"control in username", save_args("globex.wd1.myworkdayjobs.com", "me\x7f", "pw", false), "bad_input"},
      {"empty password", save_args("globex.wd1.myworkdayjobs.com", "me", "", false), "bad_input"},
      {"513-byte password", save_args("globex.wd1.myworkdayjobs.com", "me", std::string(513, 'p'), false),
       "bad_input"},
      {"saved host without replace", save_args(kAcme, "me", "new", false), "bad_input"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.call("portal_save", c.args).text, R"({"code":")" + c.code + R"("})") << c.what;
  }
  EXPECT_EQ(index(), std::vector<PortalRow>{row(kAcme)});
  EXPECT_EQ(item(kAcme), secret_json("me@example.com", "kept"));
  EXPECT_EQ(p.h.store->size(), 1U);
  EXPECT_EQ(p.pushes(), 0U);
  EXPECT_EQ(p.backend.count(kRequeuePath), 0U);

  p.h.store->fail_with(keychain::KeychainError{keychain::KeychainError::Kind::Failed, "denied"});
  EXPECT_EQ(p.call("portal_save", save_args("globex.wd1.myworkdayjobs.com", "me", "pw", false)).text,
            R"({"code":"store_failed"})");
  p.h.store->fail_with(std::nullopt);
  EXPECT_EQ(index().size(), 1U);
}

TEST_F(Passwords, ReplacingASavedSiteDropsItsPreviousCopyAndWallAndRequeuesItsParks) {
  seed_saved_site(kAcme, "first", "older");
  const auto saved =
      parsed(p.call("portal_save", save_args("https://ACME.wd5.myworkdayjobs.com/en-US/careers", "  me2  ",
                                             "s3cret-Pa55", true)));
  EXPECT_EQ(saved["host"], kAcme);
  EXPECT_EQ(saved["username"], "me2");
  EXPECT_EQ(saved["status"], "never");
  EXPECT_FALSE(saved.contains("reason"));
  EXPECT_EQ(saved["source"], "panel");
  ASSERT_EQ(index().size(), 1U);
  EXPECT_EQ(index()[0].status, PortalStatus::Never);
  EXPECT_EQ(nlohmann::json::parse(*item(kAcme))["password"], "s3cret-Pa55");
  EXPECT_TRUE(p.h.store->wait_for_absent(service(), kAcme + "#prev"));
  EXPECT_EQ(map_file(config::kLockboxPrevFile), (config::NumberMap{{"other.wd1.myworkdayjobs.com", 2}}));
  EXPECT_TRUE(map_file(config::kLockboxWallsFile).empty());
  EXPECT_EQ(p.pushes(), 1U);
  ASSERT_TRUE(p.backend.wait_for_count(kRequeuePath, 1, 20s));
  EXPECT_EQ(nlohmann::json::parse(p.backend.requests_to(kRequeuePath)[0].body)["portal_host"], kAcme);
  // Passwords travel through the dispatcher; no log line carries one.
  EXPECT_FALSE(p.capture.sink().contains("s3cret-Pa55"));
}

// A box stored by the lockbox pull while the panel's save is still dropping the old previous copy keeps
// the copy it makes of the panel's password: the panel's save and its clean-up are one step.
TEST(PasswordSaveStep, ABoxStoredDuringThePanelsSaveKeepsItsPreviousCopy) {
  PanelHarness p(PanelOptions{.manual_clock = true});
  p.backend.reply(kRequeuePath, {.body = R"({"requeued":0})"});
  const std::string service = p.h.keychain.portal_service();
  ASSERT_TRUE(portal::write_index(p.h.data.path(), {row(kAcme)}));
  p.h.store->put(service, kAcme, secret_json("me@example.com", "first"));
  p.h.store->put(service, kAcme + "#prev", secret_json("old@example.com", "older"));
  ASSERT_TRUE(config::update_number_map(p.h.data.path(), config::kLockboxPrevFile,
                                        [](config::NumberMap& m) { m[kAcme] = 1; }));

  p.h.store->hang("remove");
  // The call runs on a command thread; its answer is read below.
  auto typed =
      p.h.shell.invoke("portal_save", save_args(kAcme, "me@example.com", "typed in the panel", true));
  ASSERT_TRUE(p.h.store->wait_for_blocked(1));
  // The box reads the keychain on the real clock, so the only wait it can park on the test's clock is the
  // wait for its turn.
  const portal::PortalEnv app_env = app::portal_env(*p.h.app);
  const keychain::Keychain box_keychain(p.h.store, core::real_clock(), std::string(identity::kAppIdentifier),
                                        ombrel::testing::keychain_wait(core::real_clock()));
  const portal::PortalEnv env{app_env.data_dir, box_keychain, app_env.clock, app_env.locks};
  lockbox::FileVault vault(env);
  auto boxed = std::async(std::launch::async, [&] {
    const portal::SaveTurn turn = vault.take_save_turn();
    const bool kept = vault.keep_previous(turn, kAcme);
    return kept &&
           vault.save(turn, kAcme, "me@example.com", "from a box", PortalSource::Phone, 1'800'000'000);
  });
  // The panel waits for its delete; the box waits for the panel's step to end.
  const bool box_waited = p.h.manual.wait_for_parked(2);
  p.h.store->release();
  EXPECT_TRUE(box_waited);
  ASSERT_EQ(typed.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(typed.get().ok);
  EXPECT_TRUE(boxed.get());

  EXPECT_NE(p.h.store->value(service, kAcme)->find("from a box"), std::string::npos);
  const auto previous = p.h.store->value(service, kAcme + "#prev");
  ASSERT_TRUE(previous);
  EXPECT_EQ(nlohmann::json::parse(*previous)["password"], "typed in the panel");
  EXPECT_TRUE(config::read_number_map(p.h.data.path(), config::kLockboxPrevFile).contains(kAcme));
  ASSERT_TRUE(p.backend.wait_for_count(kRequeuePath, 1, 20s));
}

// A box from the phone still being stored when the person removes the site must not bring the password,
// its previous copy or its row back: the removal waits for the box's step to end, then removes what it left.
TEST(PasswordSaveStep, ARemovalWaitsForABoxBeingStoredAndLeavesNothingOfIt) {
  PanelHarness p(PanelOptions{.manual_clock = true});
  const std::string service = p.h.keychain.portal_service();
  ASSERT_TRUE(portal::write_index(p.h.data.path(), {row(kAcme)}));
  p.h.store->put(service, kAcme, secret_json("me@example.com", "first"));
  const portal::PortalEnv env = app::portal_env(*p.h.app);
  lockbox::FileVault vault(env);

  // The box's first keychain read waits on the keyring's prompt.
  p.h.store->hang("get");
  auto boxed = std::async(std::launch::async, [&] {
    const portal::SaveTurn turn = vault.take_save_turn();
    const lockbox::SavedIat saved = vault.saved_iat(turn, kAcme);
    if (saved.state == lockbox::SavedIat::State::TimedOut) return false;
    if (saved.state == lockbox::SavedIat::State::Saved && !vault.keep_previous(turn, kAcme)) return false;
    return vault.save(turn, kAcme, "me@example.com", "from a box", PortalSource::Phone, 1'800'000'000);
  });
  ASSERT_TRUE(p.h.store->wait_for_blocked(1));
  auto removing = p.h.shell.invoke("portal_remove", host_args(kAcme));
  // The box waits for its read, the removal for the box's turn.
  EXPECT_TRUE(p.h.manual.wait_for_parked(2));
  p.h.store->release();
  ASSERT_EQ(removing.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(removing.get().text, "null");
  EXPECT_TRUE(boxed.get());

  EXPECT_FALSE(p.h.store->value(service, kAcme));
  EXPECT_FALSE(p.h.store->value(service, kAcme + "#prev"));
  EXPECT_TRUE(portal::load_index(p.h.data.path()).empty());
  EXPECT_FALSE(config::read_number_map(p.h.data.path(), config::kLockboxPrevFile).contains(kAcme));
}

// The lockbox pull of the application, whose keychain reads run on the real clock: the only wait it can
// park on the test's clock is the wait for a box's save turn.
class PullWithRealClockReads final : public lockbox::LockboxPullHost {
 public:
  PullWithRealClockReads(const app::AppHandle& app, const keychain::Keychain& keychain)
      : app_host_(app),
        env_(app::portal_env(*app)),
        own_env_{env_.data_dir, keychain, env_.clock, env_.locks} {}
  lockbox::PullState copy_state() override { return app_host_.copy_state(); }
  bool add_notices(std::vector<worker::NoticeDraft> drafts) override {
    return app_host_.add_notices(std::move(drafts));
  }
  bool call(const std::function<void(const api::ApiClient&)>& request) override {
    return app_host_.call(request);
  }
  void reverify_device_token(std::string_view call) override { app_host_.reverify_device_token(call); }
  void pull_ended() override { app_host_.pull_ended(); }
  const portal::PortalEnv& env() override { return own_env_; }

 private:
  startup::AppLockboxPullHost app_host_;
  portal::PortalEnv env_;
  portal::PortalEnv own_env_;
};

const std::string kDevice = "0b8f2f8e-0d3c-4c1e-9a51-3f0f6f1f2a10";
const std::string kAccount = "5a1e7c44-93f2-4b0e-8d6a-2c4b9e0f7d31";
const std::string kPullPath = "/functions/v1/" + std::string(api::kLockboxPullFunction);
const std::string kAckPath = "/functions/v1/" + std::string(api::kLockboxAckFunction);

// This computer paired, with a lock key, a saved password for kAcme and its account wall on record; the
// backend takes acknowledgements. Gives the lock key boxes are sealed to.
lockbox::LockKey ready_for_boxes(PanelHarness& p) {
  {
    auto state = p.h.state();
    state->config.device_id = kDevice;
    state->config.account_id = kAccount;
  }
  auto key = lockbox::derive_key_pair().value();
  key.device_id = kDevice;
  EXPECT_TRUE(lockbox::store_lock_key(p.h.keychain, key));
  EXPECT_TRUE(portal::write_index(p.h.data.path(), {row(kAcme)}));
  p.h.store->put(p.h.keychain.portal_service(), kAcme, secret_json("me@example.com", "first"));
  EXPECT_TRUE(config::update_number_map(p.h.data.path(), config::kLockboxWallsFile,
                                        [](config::NumberMap& m) { m[kAcme] = 1; }));
  p.backend.reply(kAckPath, {.body = R"({"closed":1})"});
  return key;
}

// A box for kAcme sealed at `iat`, valid for an hour.
nlohmann::json acme_box(int n, std::int64_t iat, const std::string& password) {
  return {{"box_id", fmt::format("7d444840-9dc0-11d1-b245-5ffdce74fa{:02x}", n)},
          {"device_id", kDevice},
          {"host", kAcme},
          {"iat", iat},
          {"exp", iat + 3600},
          {"payload", {{"u", "me@example.com"}, {"p", password}}}};
}

// The pull answers these boxes, sealed by the independent sealer.
void answer_boxes(PanelHarness& p, const lockbox::LockKey& key, const std::vector<nlohmann::json>& boxes) {
  const auto sealed = lockbox::testing::seal_json(
      {{"public_key", core::hex_lower(key.public_key)}, {"account_id", kAccount}, {"boxes", boxes}});
  p.backend.reply(kPullPath,
                  {.body = nlohmann::json{{"boxes", sealed}, {"notices", nlohmann::json::array()}}.dump()});
}

nlohmann::json acknowledged(const PanelHarness& p) {
  const auto acks = p.backend.requests_to(kAckPath);
  EXPECT_FALSE(acks.empty());
  return acks.empty() ? nlohmann::json() : nlohmann::json::parse(acks.back().body)["results"];
}

// Pulls the boxes answered and checks what became of the first: its outcome, and whether kAcme's password
// is in the keychain after it.
void pull_and_expect(PanelHarness& p, std::string_view outcome) {
  startup::AppLockboxPullHost host(p.h.app);
  lockbox::pull_lockbox(host);
  EXPECT_EQ(acknowledged(p)[0]["outcome"], outcome);
  EXPECT_EQ(p.h.store->value(p.h.keychain.portal_service(), kAcme).has_value(), outcome == "stored");
}

// A box from the phone sealed before the person removed its site, pulled while the removal's keychain delete
// still waits on the keyring's prompt, must not bring the password or its row back: the removal is written
// down before its keychain work, so the box is refused at once.
TEST(PasswordSaveStep, ABoxPulledWhileARemovalRunsDoesNotStoreIt) {
  PanelHarness p(PanelOptions{.manual_clock = true});
  const std::string service = p.h.keychain.portal_service();
  const auto key = ready_for_boxes(p);
  // An answer has measured the server's clock: it is this computer's.
  worker::set_clock_offset(p.h.state()->run.clock_offset, p.h.manual,
                           core::format_rfc3339(p.h.manual.wall_now()));
  const std::int64_t now = app::portal_env(*p.h.app).unix_now();
  answer_boxes(p, key, {acme_box(1, now - 30, "from a box")});

  p.h.store->hang("remove");
  auto removing = p.h.shell.invoke("portal_remove", host_args(kAcme));
  ASSERT_TRUE(p.h.store->wait_for_blocked(1));
  const keychain::Keychain box_keychain(p.h.store, core::real_clock(), std::string(identity::kAppIdentifier),
                                        ombrel::testing::keychain_wait(core::real_clock()));
  PullWithRealClockReads host(p.h.app, box_keychain);
  auto pulling = std::async(std::launch::async, [&] { lockbox::pull_lockbox(host); });
  const bool refused_at_once = pulling.wait_for(20s) == std::future_status::ready;
  p.h.store->release();
  EXPECT_TRUE(refused_at_once) << "the box waited for the removal's keychain work";
  pulling.get();
  EXPECT_EQ(
      acknowledged(p),
      nlohmann::json::parse(R"([{"box_id":"7d444840-9dc0-11d1-b245-5ffdce74fa01","outcome":"not_asked"}])"));
  ASSERT_EQ(removing.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(removing.get().text, "null");

  EXPECT_FALSE(p.h.store->value(service, kAcme)) << "the removed password came back";
  EXPECT_TRUE(portal::load_index(p.h.data.path()).empty());
  EXPECT_EQ(p.backend.requests_to(kAckPath).size(), 1U);

  // A box sealed after the removal is stored: the site's wall is still on record.
  answer_boxes(p, key, {acme_box(2, now + 20, "typed again")});
  lockbox::pull_lockbox(host);
  ASSERT_TRUE(p.h.store->value(service, kAcme));
  EXPECT_NE(p.h.store->value(service, kAcme)->find("typed again"), std::string::npos);
}

// A box's sealing time is on the server's clock, and so is the removal's: with this computer's clock an hour
// ahead of the server's, a box sealed ten minutes before the removal stays out and one sealed a minute after
// it is stored.
TEST(PasswordRemoval, IsTimedOnTheServersClock) {
  PanelHarness p(PanelOptions{.manual_clock = true});
  const auto key = ready_for_boxes(p);
  worker::set_clock_offset(p.h.state()->run.clock_offset, p.h.manual,
                           core::format_rfc3339(p.h.manual.wall_now() - 1h));
  EXPECT_EQ(p.call("portal_remove", host_args(kAcme)).text, "null");

  const std::int64_t server_now = app::portal_env(*p.h.app).unix_now() - 3600;
  answer_boxes(p, key,
               {acme_box(1, server_now - 600, "from before"), acme_box(2, server_now + 60, "from after")});
  startup::AppLockboxPullHost host(p.h.app);
  lockbox::pull_lockbox(host);
  std::vector<std::string> outcomes;
  for (const auto& result : acknowledged(p)) outcomes.push_back(result["outcome"]);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"not_asked", "stored"}));
  const auto saved = p.h.store->value(p.h.keychain.portal_service(), kAcme);
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("from after"), std::string::npos);
}

// A time sync that steps this computer's clock between the measurement and the removal moves neither: an
// hour behind at the measurement, then synced, a password typed again on the phone ten minutes after the
// removal is stored; an hour ahead, then synced, a box sealed ten minutes before it stays out.
TEST(PasswordRemoval, AClockStepAfterTheMeasurementDoesNotMoveIt) {
  struct Case {
    const char* what;
    std::chrono::seconds server_ahead_by;
    std::int64_t sealed_after_removal;
    const char* outcome;
  };
  const Case cases[] = {
      {"an hour behind, synced, a password typed again after it", 1h, 600, "stored"},
      {"an hour ahead, synced, a box sealed before it", -1h, -600, "not_asked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PanelHarness p(PanelOptions{.manual_clock = true});
    const auto key = ready_for_boxes(p);
    const core::WallTime server_then = p.h.manual.wall_now() + c.server_ahead_by;
    worker::set_clock_offset(p.h.state()->run.clock_offset, p.h.manual, core::format_rfc3339(server_then));
    p.h.manual.set_wall(server_then);  // the time sync
    p.h.manual.advance(5min);
    EXPECT_EQ(p.call("portal_remove", host_args(kAcme)).text, "null");

    // The clocks agree now: the removal happened at this computer's time on the server's clock.
    const std::int64_t removed_on_server = app::portal_env(*p.h.app).unix_now();
    answer_boxes(p, key, {acme_box(1, removed_on_server + c.sealed_after_removal, "from the phone")});
    pull_and_expect(p, c.outcome);
  }
}

// Removed offline, then the computer sleeps through the night before the first answer measures the
// server's clock: the sleep lies between the removal and the measurement, so a password typed again on
// the phone during the night is stored, and a box sealed before the removal (valid for a day) still stays
// out.
TEST(PasswordRemoval, MadeBeforeASuspendIsPlacedWhereItHappened) {
  struct Case {
    const char* what;
    std::int64_t sealed_after_removal;
    const char* outcome;
  };
  const Case cases[] = {
      {"typed again during the night", 8 * 3600 - 1800, "stored"},
      {"sealed before the removal", -600, "not_asked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PanelHarness p(PanelOptions{.manual_clock = true});
    const auto key = ready_for_boxes(p);
    ASSERT_FALSE(p.h.state()->run.clock_offset.measured);
    EXPECT_EQ(p.call("portal_remove", host_args(kAcme)).text, "null");
    const std::int64_t removed_on_server = app::portal_env(*p.h.app).unix_now();

    p.h.manual.suspend(8h);
    p.h.manual.advance(10s);
    worker::set_clock_offset(p.h.state()->run.clock_offset, p.h.manual,
                             core::format_rfc3339(p.h.manual.wall_now()));
    auto box = acme_box(1, removed_on_server + c.sealed_after_removal, "from the phone");
    box["exp"] = removed_on_server + 86'400;
    answer_boxes(p, key, {box});
    pull_and_expect(p, c.outcome);
  }
}

// Removed before any answer has measured the server's clock: every box for the site is held back,
// neither stored nor answered, until one has; then the removal is put on the server's clock where it
// happened. With this computer's clock 5 minutes behind the server's, a box sealed 2 minutes before the
// removal stays out; 5 minutes ahead, a password typed again on the phone a minute after the removal is
// stored. A time sync that steps the clock right between the removal and the first answer moves neither:
// an hour behind, then synced, a box sealed ten minutes before the removal stays out; an hour ahead, then
// synced, a password typed again ten minutes after it is stored.
TEST(PasswordRemoval, MadeBeforeTheServersClockIsKnownWaitsForIt) {
  struct Case {
    const char* what;
    std::int64_t server_ahead_by;
    std::int64_t synced_by;
    std::int64_t sealed_after_removal;
    const char* outcome;
  };
  const Case cases[] = {
      {"this computer 5 min behind, a box sealed before the removal", 300, 0, -120, "not_asked"},
      {"this computer 5 min ahead, a password typed again after it", -300, 0, 60, "stored"},
      {"an hour behind, synced, a box sealed before the removal", 3600, 3600, -600, "not_asked"},
      {"an hour ahead, synced, a password typed again after it", -3600, -3600, 600, "stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PanelHarness p(PanelOptions{.manual_clock = true});
    const auto key = ready_for_boxes(p);
    ASSERT_FALSE(p.h.state()->run.clock_offset.measured);
    EXPECT_EQ(p.call("portal_remove", host_args(kAcme)).text, "null");

    const std::int64_t removed_on_server = app::portal_env(*p.h.app).unix_now() + c.server_ahead_by;
    p.h.manual.set_wall(p.h.manual.wall_now() + std::chrono::seconds(c.synced_by));
    answer_boxes(p, key, {acme_box(1, removed_on_server + c.sealed_after_removal, "from the phone")});
    startup::AppLockboxPullHost host(p.h.app);
    lockbox::pull_lockbox(host);
    EXPECT_EQ(p.backend.requests_to(kAckPath).size(), 0U) << "a box was decided before the clock was known";
    EXPECT_FALSE(p.h.store->value(p.h.keychain.portal_service(), kAcme));

    p.h.manual.advance(1min);
    worker::set_clock_offset(
        p.h.state()->run.clock_offset, p.h.manual,
        core::format_rfc3339(core::WallTime(std::chrono::seconds(removed_on_server + 60))));
    lockbox::pull_lockbox(host);
    EXPECT_EQ(acknowledged(p),
              nlohmann::json::parse(fmt::format(
                  R"([{{"box_id":"7d444840-9dc0-11d1-b245-5ffdce74fa01","outcome":"{}"}}])", c.outcome)));
    EXPECT_EQ(p.h.store->value(p.h.keychain.portal_service(), kAcme).has_value(),
              std::string_view(c.outcome) == "stored");
  }
}

TEST_F(Passwords, TheIndexHoldsAtMost500Sites) {
  std::vector<PortalRow> rows;
  for (int i = 0; i < 500; ++i) rows.push_back(row(fmt::format("t{}.wd1.myworkdayjobs.com", i)));
  seed(rows);
  EXPECT_EQ(p.call("portal_save", save_args("t500.wd1.myworkdayjobs.com", "me", "pw", false)).text,
            R"({"code":"bad_input"})");
  EXPECT_EQ(parsed(p.call("portal_save", save_args("t7.wd1.myworkdayjobs.com", "me", "pw", true)))["status"],
            "never");
  EXPECT_EQ(index().size(), 500U);
}

TEST_F(Passwords, RetryPutsTheSiteBackToNeverAndRequeuesOnlyASavedOne) {
  seed({row(kAcme, PortalStatus::Failed, PortalReason::WrongPassword), row("globex.wd1.myworkdayjobs.com")});
  EXPECT_EQ(p.call("portal_retry", host_args("https://acme.wd5.myworkdayjobs.com/x")).text, "null");
  EXPECT_EQ(index()[0], row(kAcme, PortalStatus::Never));
  EXPECT_EQ(index()[1], row("globex.wd1.myworkdayjobs.com"));
  // The retry waits for its requeue.
  EXPECT_EQ(p.backend.count(kRequeuePath), 1U);
  EXPECT_EQ(p.pushes(), 1U);

  const auto before = std::filesystem::last_write_time(p.h.data.path() / portal::kIndexFile);
  for (const std::string host : {"initech.wd3.myworkdayjobs.com", "jobs.lever.co"}) {
    EXPECT_EQ(p.call("portal_retry", host_args(host)).text, "null") << host;
  }
  EXPECT_EQ(std::filesystem::last_write_time(p.h.data.path() / portal::kIndexFile), before);
  EXPECT_EQ(p.backend.count(kRequeuePath), 1U);
  EXPECT_EQ(p.pushes(), 3U);
}

TEST_F(Passwords, RemoveDeletesThePasswordItsCopyAndItsRowButKeepsTheWall) {
  seed_saved_site(kAcme, "first", "older");
  EXPECT_EQ(p.call("portal_remove", host_args(kAcme)).text, "null");
  EXPECT_FALSE(item(kAcme));
  EXPECT_FALSE(item(kAcme + "#prev"));
  EXPECT_TRUE(index().empty());
  EXPECT_EQ(map_file(config::kLockboxPrevFile), (config::NumberMap{{"other.wd1.myworkdayjobs.com", 2}}));
  EXPECT_EQ(map_file(config::kLockboxWallsFile), (config::NumberMap{{kAcme, 3}}));
  EXPECT_EQ(p.pushes(), 1U);
  EXPECT_EQ(p.backend.count(kRequeuePath), 0U);

  seed({row("globex.wd1.myworkdayjobs.com")});
  for (const std::string host : {"initech.wd3.myworkdayjobs.com", "not a host"}) {
    EXPECT_EQ(p.call("portal_remove", host_args(host)).text, "null") << host;
  }
  EXPECT_EQ(index(), std::vector<PortalRow>{row("globex.wd1.myworkdayjobs.com")});
  EXPECT_EQ(p.pushes(), 3U);
}

TEST_F(Passwords, RevealShowsThePasswordOnlyAfterTheOwnerApproved) {
  seed_saved_site(kAcme, "hunter2-secret", "older");
  struct Case {
    OwnerAuthOutcome owner;
    std::string reply;
  };
  const Case cases[] = {
      {OwnerAuthOutcome::Refused, R"({"code":"cancelled"})"},
      {OwnerAuthOutcome::Failed, R"({"code":"cancelled"})"},
      {OwnerAuthOutcome::TimedOut, R"({"code":"cancelled"})"},
      {OwnerAuthOutcome::Unavailable, R"({"code":"unavailable"})"},
      {OwnerAuthOutcome::Approved, R"({"password":"hunter2-secret"})"},
  };
  for (const auto& c : cases) {
    const auto reads_before = p.h.store->call_log().size();
    p.h.owner_auth.answer(c.owner);
    EXPECT_EQ(p.call("portal_reveal", host_args(kAcme)).text, c.reply) << outcome_name(c.owner);
    // An unapproved reveal reads nothing.
    EXPECT_EQ(p.h.store->call_log().size() > reads_before, c.owner == OwnerAuthOutcome::Approved)
        << outcome_name(c.owner);
  }
  const auto calls = p.h.owner_auth.calls();
  ASSERT_EQ(calls.size(), 5U);
  EXPECT_EQ(calls[0].reason, "Show your saved job site password");
  EXPECT_EQ(calls[0].wait, std::chrono::seconds(120));
  EXPECT_EQ(p.pushes(), 0U);
  EXPECT_FALSE(p.capture.sink().contains("hunter2-secret"));
}

TEST_F(Passwords, RevealWithoutAnythingToShowIsStoreFailed) {
  p.h.owner_auth.answer(OwnerAuthOutcome::Approved);
  seed({row(kAcme), row("globex.wd1.myworkdayjobs.com"), row("initech.wd3.myworkdayjobs.com")});
  p.h.store->put(service(), "globex.wd1.myworkdayjobs.com", "{not json");
  for (const std::string& host : {kAcme, std::string("globex.wd1.myworkdayjobs.com")}) {
    EXPECT_EQ(p.call("portal_reveal", host_args(host)).text, R"({"code":"store_failed"})") << host;
  }
  p.h.store->put(service(), "initech.wd3.myworkdayjobs.com", secret_json("me", "pw"));
  p.h.store->fail_with(keychain::KeychainError{keychain::KeychainError::Kind::Failed, "locked"});
  EXPECT_EQ(p.call("portal_reveal", host_args("initech.wd3.myworkdayjobs.com")).text,
            R"({"code":"store_failed"})");
  p.h.store->fail_with(std::nullopt);

  // Not a job-site host: no prompt at all.
  const auto prompts = p.h.owner_auth.calls().size();
  EXPECT_EQ(p.call("portal_reveal", host_args("jobs.lever.co")).text, R"({"code":"store_failed"})");
  EXPECT_EQ(p.h.owner_auth.calls().size(), prompts);
}

TEST(OwnerCheck, AComputerWithoutOneRevealsAndRestoresNothing) {
  PanelHarness p(PanelOptions{.owner_check = false});
  p.h.store->put(p.h.keychain.portal_service(), kAcme, secret_json("me", "pw"));
  p.h.store->put(p.h.keychain.portal_service(), kAcme + "#prev", secret_json("me", "old"));
  EXPECT_EQ(p.call("portal_reveal", host_args(kAcme)).text, R"({"code":"unavailable"})");
  EXPECT_EQ(p.call("portal_restore_prev", host_args(kAcme)).text, R"({"code":"unavailable"})");
  EXPECT_EQ(p.h.store->calls(), 0U);
}

TEST_F(Passwords, RestorePutsThePreviousCopyBackAndForgetsIt) {
  seed_saved_site(kAcme, "current", "older-pw");
  p.h.owner_auth.answer(OwnerAuthOutcome::Approved);
  const auto restored = parsed(p.call("portal_restore_prev", host_args(kAcme)));
  EXPECT_EQ(restored["host"], kAcme);
  EXPECT_EQ(restored["username"], "old@example.com");
  EXPECT_EQ(restored["status"], "never");
  EXPECT_EQ(restored["source"], "panel");
  EXPECT_EQ(p.h.owner_auth.calls().at(0).reason, "Put back your previous job site password");
  const auto saved = nlohmann::json::parse(*item(kAcme));
  EXPECT_EQ(saved["password"], "older-pw");
  EXPECT_EQ(saved["source"], "panel");
  EXPECT_FALSE(item(kAcme + "#prev"));
  EXPECT_EQ(map_file(config::kLockboxPrevFile), (config::NumberMap{{"other.wd1.myworkdayjobs.com", 2}}));
  EXPECT_TRUE(map_file(config::kLockboxWallsFile).empty());
  const PortalRow expected{kAcme,        "old@example.com",   PortalStatus::Never,
                           std::nullopt, PortalSource::Panel, restored["updated_at"]};
  EXPECT_EQ(index(), std::vector<PortalRow>{expected});
  EXPECT_EQ(p.pushes(), 1U);
  EXPECT_TRUE(p.backend.wait_for_count(kRequeuePath, 1, 20s));
  EXPECT_FALSE(p.capture.sink().contains("older-pw"));
}

TEST_F(Passwords, RestoreRefusalsLeaveTheSavedPasswordAlone) {
  seed_saved_site(kAcme, "current", "older");
  struct Case {
    std::string what;
    OwnerAuthOutcome owner;
    std::optional<std::string> previous;  // nothing: no copy
    bool keychain_fails;
    std::string host, reply;
  };
  const Case cases[] = {
      {"owner refused", OwnerAuthOutcome::Refused, secret_json("old", "older"), false, kAcme, "cancelled"},
      {"owner timed out", OwnerAuthOutcome::TimedOut, secret_json("old", "older"), false, kAcme, "cancelled"},
      {"no check", OwnerAuthOutcome::Unavailable, secret_json("old", "older"), false, kAcme, "unavailable"},
      {"not workday", OwnerAuthOutcome::Approved, secret_json("old", "older"), false, "jobs.lever.co",
       "no_previous"},
      {"no copy", OwnerAuthOutcome::Approved, std::nullopt, false, kAcme, "no_previous"},
      {"unreadable copy", OwnerAuthOutcome::Approved, R"({"username":"old"})", false, kAcme, "no_previous"},
      {"repeated key", OwnerAuthOutcome::Approved, R"({"username":"a","username":"b","password":"p"})", false,
       kAcme, "no_previous"},
      {"keychain failed", OwnerAuthOutcome::Approved, secret_json("old", "older"), true, kAcme,
       "unavailable"},
      {"255-byte username", OwnerAuthOutcome::Approved, secret_json(std::string(255, 'u'), "older"), false,
       kAcme, "store_failed"},
  };
  for (const auto& c : cases) {
    if (c.previous) {
      p.h.store->put(service(), kAcme + "#prev", *c.previous);
    } else {
      ASSERT_TRUE(p.h.store->remove(service(), kAcme + "#prev"));
    }
    p.h.owner_auth.answer(c.owner);
    if (c.keychain_fails)
      p.h.store->fail_with(keychain::KeychainError{keychain::KeychainError::Kind::Failed, "x"});
    EXPECT_EQ(p.call("portal_restore_prev", host_args(c.host)).text, R"({"code":")" + c.reply + R"("})")
        << c.what;
    p.h.store->fail_with(std::nullopt);
    EXPECT_EQ(item(kAcme), secret_json("me@example.com", "current")) << c.what;
    EXPECT_EQ(item(kAcme + "#prev"), c.previous) << c.what;
  }
  EXPECT_EQ(index(), std::vector<PortalRow>{row(kAcme, PortalStatus::Failed, PortalReason::WrongPassword)});
  EXPECT_EQ(map_file(config::kLockboxPrevFile).count(kAcme), 1U);
  EXPECT_EQ(p.pushes(), 0U);
  EXPECT_EQ(p.backend.count(kRequeuePath), 0U);
}

TEST(PasswordArguments, AreReadBeforeAnyBodyRuns) {
  struct Case {
    std::string command, args, error;
  };
  const Case cases[] = {
      {"portal_save", "{}", "command portal_save missing required key input"},
      {"portal_save", R"({"input":{"link_or_host":"a","username":"u","password":"p"}})",
       "invalid args `input` for command `portal_save`: missing field `replace`"},
      {"portal_retry", R"({"host":7})",
       "invalid args `host` for command `portal_retry`: invalid type: integer `7`, expected a string"},
      {"portal_remove", "{}", "command portal_remove missing required key host"},
      {"portal_reveal", R"({"host":null})",
       "invalid args `host` for command `portal_reveal`: invalid type: null, expected a string"},
      {"portal_restore_prev", "{}", "command portal_restore_prev missing required key host"},
  };
  PanelHarness p;
  for (const auto& c : cases) {
    const auto outcome = p.call(c.command, c.args);
    EXPECT_FALSE(outcome.ok) << c.command;
    EXPECT_EQ(outcome.text, c.error) << c.command;
  }
  EXPECT_TRUE(p.h.owner_auth.calls().empty());
  EXPECT_EQ(p.h.store->calls(), 0U);
  EXPECT_EQ(p.pushes(), 0U);
}

}  // namespace
}  // namespace ombrel::panel
