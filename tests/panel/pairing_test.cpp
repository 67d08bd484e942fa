// Pairing, unpairing and the lock code through the dispatcher, against the fake backend and the in-memory
// keychain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "config/map_file.hpp"
#include "config/resume_kit_file.hpp"
#include "core/identity.hpp"
#include "core/log/capture_sink.hpp"
#include "core/runtime/guarded.hpp"
#include "fakes/backend/one_device_account.hpp"
#include "lockbox/key_store.hpp"
#include "lockbox/lock_key.hpp"
#include "panel_harness.hpp"
#include "portal/index.hpp"
#include "startup/intake_tasks.hpp"
#include "startup/setup.hpp"
#include "support/held_route.hpp"
#include "support/wait.hpp"
#include "worker/pairing/give_back.hpp"
#include "worker/pairing/owed_unpair.hpp"
#include "worker/pairing/pair.hpp"
#include "worker/pairing/pairing_input.hpp"
#include "worker/pairing/unpair.hpp"
#include "worker/pairing/unpair_record.hpp"

namespace ombrel::panel {
namespace {

using nlohmann::json;
using testing::PanelHarness;
using testing::PanelOptions;

constexpr std::string_view kRegisterPath = "/functions/v1/worker-register";
constexpr std::string_view kRevokePath = "/functions/v1/worker-register/revoke";

std::string pair_answer(std::string_view account, bool with_session = true,
                        std::string_view token = "dt-new-secret") {
  json answer = {{"device_token", token},
                 {"device_id", "dev-9"},
                 {"account_id", account},
                 {"ats_hold_windows", {{"workday", {1, 2}}}}};
  if (with_session) {
    answer["worker_session"] = {
        {"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"expires_at", 4102444800}};
  }
  return answer.dump();
}

std::string item(const PanelHarness& p, std::string_view account) {
  return p.h.store->value(identity::kAppIdentifier, account).value_or("<none>");
}

// Lets a hung keychain store go on when a test ends early, so its threads can finish.
struct Release {
  fakes::FakeKeychainStore& store;
  ~Release() { store.release(); }
};

// Stops a pairing the test started when the test ends early, so the wait for it ends.
struct StopAtEnd {
  std::stop_source& stop;
  ~StopAtEnd() { stop.request_stop(); }
};

// The token the keychain keeps for the give-back of `token`, or "<none>".
std::string given_back_item(const PanelHarness& p, std::string_view token) {
  return item(p, worker::give_back_item(worker::token_fingerprint(token)));
}

bool owed_back(PanelHarness& p, std::string_view token) {
  const auto state = p.h.state();
  return std::ranges::any_of(state->give_backs.devices, [&](const worker::GiveBack& entry) {
    return entry.device.token == worker::token_fingerprint(token) && entry.open();
  });
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(Pair, PairsAndKeepsWhatTheBackendHandsOut) {
  PanelHarness p(PanelOptions{.paired = false});
  {
    auto state = p.h.state();
    worker::Notice notice;
    notice.id = "n-1";
    notice.kind = worker::NoticeKind::PairingLost;
    notice.severity = worker::NoticeSeverity::NeedsYou;
    notice.title = "Pairing lost";
    state->notices.push_front(notice);
  }
  p.backend.reply(std::string(kRegisterPath), {.body = pair_answer("acct-1")});

  const auto outcome = p.call("pair", R"({"code":" 123456\n"})");
  ASSERT_TRUE(outcome.ok) << outcome.text;
  EXPECT_EQ(outcome.text, "null");

  const auto sent = p.backend.requests_to(kRegisterPath);
  ASSERT_EQ(sent.size(), 1U);
  const json body = json::parse(sent[0].body);
  EXPECT_EQ(body["code"], "123456");
  EXPECT_EQ(body["platform"], "macos");
  EXPECT_EQ(body["app_version"], std::string(identity::kVersion));
  EXPECT_EQ(body["device_name"], worker::device_name(worker::system_device_name_sources()));
  // The function's own key order, not the ascending order of remote-procedure bodies.
  const auto ordered = nlohmann::ordered_json::parse(sent[0].body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "device_name", "platform", "app_version"}));
  EXPECT_FALSE(body.contains("idempotency_key"));
  EXPECT_FALSE(sent[0].has_header("X-Ombrel-Device-Token"));

  EXPECT_EQ(item(p, keychain::kDeviceTokenAccount), "dt-new-secret");
  EXPECT_NE(item(p, keychain::kUserSessionAccount), "<none>");
  {
    auto state = p.h.state();
    EXPECT_EQ(state->api.device_token(), "dt-new-secret");
    ASSERT_TRUE(state->api.session->load().has_value());
    EXPECT_EQ(state->api.session->load()->access_token, "at-1");
    EXPECT_EQ(state->config.device_id, "dev-9");
    EXPECT_EQ(state->config.account_id, "acct-1");
    EXPECT_EQ(state->run.stage, worker::WorkStage::Idle);
    EXPECT_FALSE(state->run.offline);
    EXPECT_FALSE(state->panel.pairing_submitting);
    EXPECT_FALSE(state->panel.pairing_error.has_value());
    EXPECT_TRUE(state->notices.empty());  // the settled notice was dismissed and dropped
  }
  const auto saved = config::load(p.h.data.path());
  EXPECT_EQ(saved.device_id, "dev-9");
  EXPECT_EQ(saved.account_id, "acct-1");
  EXPECT_EQ(p.pushes(), 2U);
  EXPECT_TRUE(ombrel::testing::eventually([&] { return p.h.recorder->count("task lock_key_check") == 1; }));
  EXPECT_TRUE(p.capture.sink().contains("paired successfully: device=dev-9, account=acct-1"));
}

TEST(Pair, AnotherAccountEmptiesTheKitAndTheSameAccountKeepsIt) {
  for (const bool same_account : {true, false}) {
    PanelHarness p(PanelOptions{.paired = false});
    const auto dir = p.h.data.path();
    write_file(dir / "resumes" / "cv.pdf", "pdf");
    write_file(dir / "upload" / "r-1" / "cv.pdf", "pdf");
    {
      auto state = p.h.state();
      state->config.account_id = "acct-1";
      records::ResumeRendition row;
      row.id = "r-1";
      row.name = "CV";
      row.version = 1;
      row.sha256 = "ab";
      state->resumes.kit = {row};
      state->resumes.failed_uploads.insert("r-1");
      state->resumes.failed_downloads["r-1"] = "ab";
      state->resumes.kit_error = "could not read the kit";
      config::save_resume_kit(state->resumes.kit, dir);
    }
    p.backend.reply(std::string(kRegisterPath),
                    {.body = pair_answer(same_account ? "acct-1" : "acct-2", false)});
    ASSERT_TRUE(p.call("pair", R"({"code":"654321"})").ok);

    auto state = p.h.state();
    EXPECT_EQ(state->resumes.kit.size(), same_account ? 1U : 0U);
    EXPECT_EQ(state->resumes.failed_uploads.empty(), !same_account);
    EXPECT_EQ(state->resumes.failed_downloads.empty(), !same_account);
    EXPECT_EQ(state->resumes.kit_error.has_value(), same_account);
    EXPECT_EQ(std::filesystem::exists(dir / "upload" / "r-1"), same_account);
    EXPECT_TRUE(std::filesystem::exists(dir / "resumes" / "cv.pdf"));
    EXPECT_FALSE(state->api.session->load().has_value());
    EXPECT_EQ(item(p, keychain::kUserSessionAccount), "<none>");
  }
}

constexpr std::string_view kStatePath = "/functions/v1/worker-queue/state";
// An account that is paused, fills itself, rests all day and paces slowly.
const std::string kQuietAccount =
    R"({"paused":true,"auto_mode":true,"pace_profile":"slow",)"
    R"("quiet_hours":{"start":"00:00","end":"23:59:59.999","timezone":"UTC"},)"
    R"("ats_hold_windows":{"workday":{"window_seconds":600,"stateless":true}}})";

// The account's settings as the worker state holds them.
json account_settings(const worker::WorkerState& s) {
  return {{"paused", s.run.paused},
          {"auto_mode", s.run.auto_mode},
          {"quiet_hours", s.intake.quiet_hours.has_value()},
          {"hold_windows", s.intake.ats_hold_windows.size()},
          {"pace", s.config.pace_per_hour}};
}
const json kQuietAccountSettings = {
    {"paused", true}, {"auto_mode", true}, {"quiet_hours", true}, {"hold_windows", 1}, {"pace", 6}};
const json kDefaultSettings = {
    {"paused", false}, {"auto_mode", false}, {"quiet_hours", false}, {"hold_windows", 0}, {"pace", 12}};

PanelOptions pulling_settings() {
  return PanelOptions{.paired = false,
                      .adjust = [](app::Collaborators& c) { c.pull_config = startup::pull_config; }};
}

// A pairing pulls the account's settings at once, with its own token, and applies them.
TEST(Pair, PullsTheAccountsSettingsForTheNewPairing) {
  PanelHarness p(pulling_settings());
  p.backend.reply(std::string(kRegisterPath), {.body = pair_answer("acct-1")});
  p.backend.reply(std::string(kStatePath), {.body = kQuietAccount});

  ASSERT_TRUE(p.call("pair", R"({"code":"123456"})").ok);
  ASSERT_TRUE(p.backend.wait_for_count(kStatePath, 1, std::chrono::seconds(20)))
      << "no settings pulled for the pairing";
  const auto sent = p.backend.requests_to(kStatePath).front();
  EXPECT_EQ(sent.header("X-Ombrel-Device-Token"), "dt-new-secret");
  EXPECT_EQ(sent.body, R"({"action":"pull_config","source":"worker"})");
  EXPECT_TRUE(ombrel::testing::eventually([&] {
    return account_settings(*p.h.state()) == kQuietAccountSettings;
  })) << account_settings(*p.h.state()).dump();
  EXPECT_EQ(config::load(p.h.data.path()).pace_per_hour, 6U);
  EXPECT_EQ(p.backend.count(kStatePath), 1U);
}

// The person unpairs and another account pairs: from the unpair on, nothing of the last account's quiet
// hours, pause, auto mode, hold windows or pace rules the worker, and the next account's own settings come.
TEST(Pair, AnotherAccountPairedAfterAnUnpairIsNotRuledByTheLastOnesSettings) {
  PanelHarness p(pulling_settings());
  p.backend.reply(std::string(kRevokePath),
                  {.body = R"({"revoked":true,"server_now":"2026-12-14T00:00:00Z"})"});
  p.backend.reply(std::string(kRegisterPath), {.body = pair_answer("acct-1")});
  p.backend.reply(std::string(kStatePath), {.body = kQuietAccount});
  ASSERT_TRUE(p.call("pair", R"({"code":"123456"})").ok);
  ASSERT_TRUE(
      ombrel::testing::eventually([&] { return account_settings(*p.h.state()) == kQuietAccountSettings; }));

  ASSERT_TRUE(p.call("unpair_this_computer", R"({"input":{}})").ok);
  EXPECT_EQ(account_settings(*p.h.state()), kDefaultSettings);
  EXPECT_EQ(config::load(p.h.data.path()).pace_per_hour, 12U);

  p.backend.reply(std::string(kRegisterPath), {.body = pair_answer("acct-2", false, "dt-second-secret")});
  ombrel::testing::HeldRoute settings(p.backend, std::string(kStatePath), {.body = R"({"auto_mode":false})"});
  ASSERT_TRUE(p.call("pair", R"({"code":"654321"})").ok);
  ASSERT_TRUE(settings.arrived());
  // Paired, its own settings on their way: the last account's rule nothing meanwhile.
  {
    auto state = p.h.state();
    EXPECT_EQ(state->config.account_id, "acct-2");
    EXPECT_EQ(account_settings(*state), kDefaultSettings);
  }
  EXPECT_EQ(p.backend.requests_to(kStatePath).back().header("X-Ombrel-Device-Token"), "dt-second-secret");
  settings.let_go();
  EXPECT_TRUE(ombrel::testing::eventually([&] { return p.capture.sink().contains("config: paused=false"); }));
  EXPECT_EQ(account_settings(*p.h.state()), kDefaultSettings);
}

TEST(Pair, ABadCodeIsRefusedWithoutARequestOrAPush) {
  PanelHarness p(PanelOptions{.paired = false});
  for (const char* code : {"12345", "1234567", "12a456", "\uff11\uff12\uff13\uff14\uff15\uff16"}) {
    const auto outcome = p.call("pair", json{{"code", code}}.dump());
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "E_PAIRING_INVALID") << code;
  }
  EXPECT_EQ(p.call("pair", R"({"code":123456})").text,
            "invalid args `code` for command `pair`: invalid type: integer `123456`, expected a string");
  EXPECT_EQ(p.backend.total_requests(), 0U);
  EXPECT_EQ(p.pushes(), 0U);
  EXPECT_FALSE(p.h.state()->panel.pairing_error.has_value());
}

TEST(Pair, AFailedRequestLeavesTheWorkerUnpairedWithTheCodeInTheView) {
  struct Case {
    fakes::FakeReply reply;
    std::string code;
  };
  const Case cases[] = {
      {{.status = 400, .body = R"({"error":{"code":"E_PAIRING_INVALID","message":"no such code"}})"},
       "E_PAIRING_INVALID"},
      {{.status = 429, .body = R"({"error":{"code":"E_RATE_LIMIT","message":"slow down"}})"}, "E_RATE_LIMIT"},
      {{.status = 401, .body = ""}, "E_GATEWAY_AUTH"},
      {{.status = 500, .body = ""}, "E_INTERNAL"},
      {{.body = R"({"device_token":"t","device_id":"d"})"}, "E_INTERNAL"},
      {{.body = R"({"device_token":"t","device_id":"d","account_id":"a","account_id":"b"})"}, "E_INTERNAL"},
      {{.drop = true}, "E_UNREACHABLE"},
  };
  for (const auto& c : cases) {
    PanelHarness p(PanelOptions{.paired = false});
    p.backend.reply(std::string(kRegisterPath), c.reply);
    const auto outcome = p.call("pair", R"({"code":"123456"})");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, c.code);
    EXPECT_EQ(p.backend.count(kRegisterPath), 1U) << c.code;  // one attempt, no retry
    EXPECT_EQ(p.pushes(), 2U);
    auto state = p.h.state();
    EXPECT_EQ(state->panel.pairing_error, c.code);
    EXPECT_FALSE(state->panel.pairing_submitting);
    EXPECT_FALSE(state->api.device_token().has_value());
    EXPECT_FALSE(state->config.device_id.has_value());
    EXPECT_EQ(p.h.store->size(), 0U);
  }
}

TEST(Pair, ATokenTheKeychainCannotKeepIsRevokedAndReported) {
  struct Case {
    keychain::KeychainError error;
    std::string reply;
  };
  const Case cases[] = {
      {{keychain::KeychainError::Kind::Failed, "denied"},
       "E_KEYCHAIN: could not write the device token: denied"},
      {{keychain::KeychainError::Kind::Unavailable, "no secret service"},
       "E_KEYCHAIN: keychain unavailable: no secret service"},
  };
  for (const auto& c : cases) {
    PanelHarness p(PanelOptions{.paired = false});
    p.run_give_backs();
    p.backend.reply(std::string(kRegisterPath), {.body = pair_answer("acct-1")});
    p.backend.reply(std::string(kRevokePath),
                    {.body = R"({"revoked":true,"server_now":"2026-12-14T00:00:00Z"})"});
    p.h.store->fail_with(c.error);

    const auto outcome = p.call("pair", R"({"code":"123456"})");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, c.reply);

    ASSERT_TRUE(p.backend.wait_for_count(kRevokePath, 1, std::chrono::seconds(20)));
    const auto revoke = p.backend.requests_to(kRevokePath).front();
    EXPECT_EQ(revoke.header("X-Ombrel-Device-Token"), "dt-new-secret");
    EXPECT_EQ(revoke.body, "{}");

    auto state = p.h.state();
    EXPECT_EQ(state->panel.pairing_error, "E_KEYCHAIN");
    EXPECT_FALSE(state->panel.pairing_submitting);
    EXPECT_FALSE(state->api.device_token().has_value());
    EXPECT_FALSE(state->api.session->load().has_value());
    EXPECT_FALSE(state->config.device_id.has_value());
    EXPECT_EQ(state->run.stage, worker::WorkStage::Unpaired);
    EXPECT_EQ(p.pushes(), 2U);
    EXPECT_EQ(p.h.recorder->count("task lock_key_check"), 0U);
  }
}

// A locked keyring whose unlock prompt nobody answers: the pairing fails at the keychain's deadline and
// revokes the new device, and the token, should the keyring answer later, is not kept either.
TEST(Pair, ATokenWriteThatTimesOutFailsThePairingAndIsNotKeptLater) {
  PanelHarness p(PanelOptions{.paired = false, .manual_clock = true});
  p.backend.reply(std::string(kRegisterPath), {.body = pair_answer("acct-1")});
  p.backend.reply(std::string(kRevokePath),
                  {.body = R"({"revoked":true,"server_now":"2026-12-14T00:00:00Z"})"});
  p.h.store->hang("set");

  auto reply = p.h.shell.invoke("pair", R"({"code":"123456"})");
  const Release release{*p.h.store};
  ASSERT_TRUE(p.h.store->wait_for_blocked(1));
  ASSERT_TRUE(p.h.manual.wait_for_parked(1)) << "the pairing waits on the keychain without a deadline";
  p.h.manual.advance(keychain::kWaitLimit);
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto outcome = reply.get();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.text,
            "E_KEYCHAIN: could not write the device token: the keychain did not answer within 5s");
  EXPECT_EQ(p.h.state()->panel.pairing_error, "E_KEYCHAIN");
  p.run_give_backs();
  ASSERT_TRUE(p.backend.wait_for_count(kRevokePath, 1, std::chrono::seconds(20)));

  // The keyring answers: the write lands and is taken back before anything else can read it as kept.
  p.h.store->release();
  EXPECT_TRUE(p.keychain->set(identity::kAppIdentifier, keychain::kDeviceTokenAccount, "dt-next"));
  std::vector<std::string> operations;
  for (const auto& call : p.h.store->call_log()) {
    if (call.account == keychain::kDeviceTokenAccount) operations.push_back(call.operation);
  }
  EXPECT_EQ(operations, (std::vector<std::string>{"get", "set", "remove", "set"}));
  EXPECT_FALSE(p.h.state()->api.device_token().has_value());
}

// config.json that can't take the new pairing's ids (a full disk; here a folder in its place): the pairing
// fails and gives the device back, and keeps nothing, in memory or in the keyring. A start would otherwise
// run the new token under the last pairing's ids.
TEST(Pair, IdsThatCannotBeSavedFailThePairingAndGiveTheDeviceBack) {
  PanelHarness p(PanelOptions{.paired = false});
  p.run_give_backs();
  const auto dir = p.h.data.path();
  {
    auto state = p.h.state();
    state->config.device_id = "dev-1";
    state->config.account_id = "acct-1";
    records::ResumeRendition row;
    row.id = "r-1";
    state->resumes.kit = {row};
  }
  std::filesystem::create_directories(dir / config::kConfigFile / "inside");
  p.backend.reply(std::string(kRegisterPath), {.body = pair_answer("acct-2")});
  p.backend.reply(std::string(kRevokePath),
                  {.body = R"({"revoked":true,"server_now":"2026-12-14T00:00:00Z"})"});

  const auto outcome = p.call("pair", R"({"code":"123456"})");
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.text.starts_with("E_PAIRING_NOT_SAVED: could not write config: ")) << outcome.text;

  ASSERT_TRUE(p.backend.wait_for_count(kRevokePath, 1, std::chrono::seconds(20)));
  EXPECT_EQ(p.backend.requests_to(kRevokePath).front().header("X-Ombrel-Device-Token"), "dt-new-secret");
  EXPECT_EQ(item(p, keychain::kDeviceTokenAccount), "<none>");
  EXPECT_EQ(item(p, keychain::kUserSessionAccount), "<none>");
  {
    auto state = p.h.state();
    EXPECT_FALSE(state->api.device_token().has_value());
    EXPECT_FALSE(state->api.session->load().has_value());
    EXPECT_EQ(state->config.device_id, "dev-1");
    EXPECT_EQ(state->config.account_id, "acct-1");
    EXPECT_EQ(state->resumes.kit.size(), 1U);
    EXPECT_EQ(state->run.stage, worker::WorkStage::Unpaired);
    EXPECT_EQ(state->panel.pairing_error, "E_PAIRING_NOT_SAVED");
    EXPECT_FALSE(state->panel.pairing_submitting);
  }
  EXPECT_EQ(p.pushes(), 2U);
  EXPECT_EQ(p.h.recorder->count("task lock_key_check"), 0U);
}

// A pairing submitted before an unpair has finished (its deletes wait on a slow keyring) waits for that
// finish before it asks the backend anything. The finish forgets what the ended pairing left and leaves the
// new pairing alone: its token stays, and it is told nothing about the unpair.
TEST(Pair, SubmittedBeforeAnUnpairHasFinishedWaitsForIt) {
  PanelHarness p(PanelOptions{.manual_clock = true});
  const auto dir = p.h.data.path();
  const std::string portal_service = p.keychain->portal_service();
  p.h.store->put(portal_service, "acme.wd5.myworkdayjobs.com", "secret");
  p.backend.reply(std::string(kRegisterPath), {.body = pair_answer("acct-2")});
  p.backend.reply(std::string(kRevokePath),
                  {.body = R"({"revoked":true,"server_now":"2026-12-14T00:00:00Z"})"});
  p.h.store->hang("remove");
  // Declared before the release: a test that ends early lets the keychain go before it waits for the finish.
  std::future<worker::UnpairLeft> finishing;
  const Release release{*p.h.store};

  std::optional<worker::UnpairEnding> ending;
  {
    auto state = p.h.state();
    ending.emplace(worker::unpair(*state, true, true));
  }
  auto pairing = p.h.shell.invoke("pair", R"({"code":"123456"})");
  ASSERT_TRUE(p.h.manual.wait_for_parked(1)) << "the pairing does not wait for the unpair";
  finishing = std::async(std::launch::async, [&] {
    const portal::PortalEnv passwords = app::portal_env(*p.h.app);
    return std::move(*ending).finish({*p.h.app->worker_state, &passwords});
  });
  ASSERT_TRUE(p.h.store->wait_for_blocked(1)) << "the unpair's finish does not delete";
  EXPECT_EQ(p.backend.count(kRegisterPath), 0U) << "the pairing went ahead of the unpair's finish";
  p.h.store->release();
  ASSERT_EQ(finishing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(finishing.get().none());
  ASSERT_EQ(pairing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto outcome = pairing.get();
  ASSERT_TRUE(outcome.ok) << outcome.text;

  EXPECT_EQ(item(p, keychain::kDeviceTokenAccount), "dt-new-secret");
  EXPECT_EQ(p.h.state()->api.device_token(), "dt-new-secret");
  EXPECT_FALSE(p.h.store->value(portal_service, "acme.wd5.myworkdayjobs.com"));
  EXPECT_FALSE(worker::unpair_owed(dir));
  for (const auto& notice : p.h.state()->notices)
    EXPECT_NE(notice.kind, worker::NoticeKind::UnpairUnfinished);
}

// The token re-check's unpair decides under the worker-state lock, where it can't wait for a pairing under
// way. The pairing it overtakes is not kept and gives its device back; the unpair, finished once the pairing
// has ended, leaves this computer unpaired with nothing owed.
TEST(Pair, OvertakenByAnUnpairThatCouldNotWaitIsNotKept) {
  PanelHarness p;
  p.run_give_backs();
  const auto dir = p.h.data.path();
  p.h.store->put(identity::kAppIdentifier, keychain::kDeviceTokenAccount, "device-token-1");
  p.backend.reply(std::string(kRevokePath),
                  {.body = R"({"revoked":true,"server_now":"2026-12-14T00:00:00Z"})"});
  ombrel::testing::HeldRoute registering(p.backend, std::string(kRegisterPath),
                                         {.body = pair_answer("acct-2")});

  auto pairing = p.h.shell.invoke("pair", R"({"code":"123456"})");
  ASSERT_TRUE(registering.arrived());
  std::optional<worker::UnpairEnding> ending;
  {
    auto state = p.h.state();
    ending.emplace(worker::unpair(*state, false));
  }
  auto finishing =
      std::async(std::launch::async, [&] { return std::move(*ending).finish({*p.h.app->worker_state}); });
  registering.let_go();
  ASSERT_EQ(pairing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto outcome = pairing.get();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.text, "E_DEVICE_TOKEN_INVALID: this computer was unpaired while it paired");
  ASSERT_EQ(finishing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(finishing.get().none());

  ASSERT_TRUE(p.backend.wait_for_count(kRevokePath, 2, std::chrono::seconds(20)));
  std::vector<std::string> revoked;
  for (const auto& request : p.backend.requests_to(kRevokePath))
    revoked.push_back(request.header("X-Ombrel-Device-Token").value_or("<none>"));
  std::ranges::sort(revoked);
  EXPECT_EQ(revoked, (std::vector<std::string>{"device-token-1", "dt-new-secret"}));
  EXPECT_EQ(item(p, keychain::kDeviceTokenAccount), "<none>");
  EXPECT_FALSE(worker::unpair_owed(dir));
  auto state = p.h.state();
  EXPECT_FALSE(state->api.device_token().has_value());
  EXPECT_EQ(state->run.stage, worker::WorkStage::Unpaired);
  EXPECT_EQ(state->panel.pairing_error, "E_DEVICE_TOKEN_INVALID");
}

// The person's unpair asked for while a pairing writes its token to a slow keyring waits for that pairing,
// then unpairs it: the new device is revoked with its own token, and nothing of it stays in the keyring.
TEST(Unpair, AskedWhileAPairingWritesItsTokenWaitsAndUnpairsThatPairing) {
  PanelHarness p(PanelOptions{.paired = false, .manual_clock = true});
  p.backend.reply(std::string(kRegisterPath), {.body = pair_answer("acct-1")});
  p.backend.reply(std::string(kRevokePath),
                  {.body = R"({"revoked":true,"server_now":"2026-12-14T00:00:00Z"})"});
  p.h.store->hang("set");
  const Release release{*p.h.store};

  auto pairing = p.h.shell.invoke("pair", R"({"code":"123456"})");
  ASSERT_TRUE(p.h.store->wait_for_blocked(1)) << "the token is not being written";
  auto unpairing = p.h.shell.invoke("unpair_this_computer", R"({"input":{}})");
  // The write's wait and the unpair's.
  ASSERT_TRUE(p.h.manual.wait_for_parked(2)) << "the unpair does not wait for the pairing";
  p.h.store->release();
  ASSERT_EQ(pairing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(unpairing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(pairing.get().ok);
  EXPECT_TRUE(unpairing.get().ok);
  p.run_give_backs();

  ASSERT_TRUE(p.backend.wait_for_count(kRevokePath, 1, std::chrono::seconds(20))) << "the new device is kept";
  EXPECT_EQ(p.backend.requests_to(kRevokePath).front().header("X-Ombrel-Device-Token"), "dt-new-secret");
  EXPECT_EQ(item(p, keychain::kDeviceTokenAccount), "<none>");
  EXPECT_EQ(item(p, keychain::kUserSessionAccount), "<none>");
  EXPECT_FALSE(worker::unpair_owed(p.h.data.path()));
  auto state = p.h.state();
  EXPECT_FALSE(state->api.device_token().has_value());
  EXPECT_EQ(state->run.stage, worker::WorkStage::Unpaired);
}

TEST(Unpair, ThePersonsUnpairForgetsThePairingAndOptionallyThePasswords) {
  for (const bool forget : {false, true}) {
    PanelHarness p;
    p.run_give_backs();
    const auto dir = p.h.data.path();
    const std::string portal_service = p.keychain->portal_service();
    p.h.store->put(identity::kAppIdentifier, keychain::kDeviceTokenAccount, "device-token-1");
    p.h.store->put(identity::kAppIdentifier, keychain::kLockKeyAccount, "{}");
    p.h.store->put(portal_service, "acme.wd5.myworkdayjobs.com", "secret");
    p.h.store->put(portal_service, "acme.wd5.myworkdayjobs.com#prev", "older");
    p.h.store->put(portal_service, "gone.wd1.myworkdayjobs.com#prev", "older");
    // Written without its row (a save whose row never came): no file names it.
    p.h.store->put(portal_service, "stray.wd1.myworkdayjobs.com", "secret");
    ASSERT_TRUE(portal::write_index(
        dir, {portal::PortalRow{"acme.wd5.myworkdayjobs.com", "me", portal::PortalStatus::Ok, std::nullopt,
                                portal::PortalSource::Panel, "2025-01-01T00:00:00Z"}}));
    write_file(dir / config::kLockboxPrevFile, R"({"gone.wd1.myworkdayjobs.com":1})");
    write_file(dir / config::kLockboxWallsFile, R"({"acme.wd5.myworkdayjobs.com":1})");
    write_file(dir / "shots" / "last-parked" / "a.png", "png");
    p.backend.reply(std::string(kRevokePath),
                    {.body = R"({"revoked":true,"server_now":"2026-12-14T00:00:00Z"})"});

    const auto outcome =
        p.call("unpair_this_computer",
               json{{"input", forget ? json{{"forget_passwords", true}} : json::object()}}.dump());
    ASSERT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(outcome.text, "null");

    EXPECT_TRUE(p.backend.wait_for_count(kRevokePath, 1, std::chrono::seconds(20)));
    EXPECT_EQ(p.backend.requests_to(kRevokePath).front().header("X-Ombrel-Device-Token"), "device-token-1");
    EXPECT_EQ(item(p, keychain::kDeviceTokenAccount), "<none>");
    EXPECT_EQ(item(p, keychain::kLockKeyAccount), "<none>");
    EXPECT_EQ(config::read_number_map(dir, config::kLockboxWallsFile).size(), 0U);
    EXPECT_FALSE(std::filesystem::exists(dir / "shots" / "last-parked"));
    {
      auto state = p.h.state();
      EXPECT_FALSE(state->api.device_token().has_value());
      EXPECT_EQ(state->run.stage, worker::WorkStage::Unpaired);
      EXPECT_FALSE(state->panel.pairing_error.has_value());
    }
    EXPECT_EQ(p.pushes(), 1U);

    const bool kept = !forget;
    EXPECT_EQ(p.h.store->value(portal_service, "acme.wd5.myworkdayjobs.com").has_value(), kept);
    EXPECT_EQ(p.h.store->value(portal_service, "acme.wd5.myworkdayjobs.com#prev").has_value(), kept);
    EXPECT_EQ(p.h.store->value(portal_service, "gone.wd1.myworkdayjobs.com#prev").has_value(), kept);
    EXPECT_EQ(p.h.store->value(portal_service, "stray.wd1.myworkdayjobs.com").has_value(), kept);
    EXPECT_EQ(portal::load_index(dir).size(), kept ? 1U : 0U);
    EXPECT_EQ(config::read_number_map(dir, config::kLockboxPrevFile).size(), kept ? 1U : 0U);
  }
}

// Unpairing while the keyring is locked (its unlock prompt refused) forgets no password: each refused delete
// is logged and the forget stays owed. No new pairing is made while it is: the next account must never find
// the last one's passwords. Once the keyring deletes them, the pairing goes on.
TEST(Unpair, AForgetTheLockedKeyringRefusedIsFinishedBeforeTheNextPairing) {
  PanelHarness p;
  const auto dir = p.h.data.path();
  const std::string portal_service = p.keychain->portal_service();
  p.h.store->put(portal_service, "acme.wd5.myworkdayjobs.com", "secret");
  p.h.store->put(portal_service, "stray.wd1.myworkdayjobs.com", "secret");
  p.backend.reply(std::string(kRevokePath),
                  {.body = R"({"revoked":true,"server_now":"2026-12-14T00:00:00Z"})"});
  p.backend.reply(std::string(kRegisterPath), {.body = pair_answer("acct-2")});
  const keychain::KeychainError locked{keychain::KeychainError::Kind::Unavailable,
                                       "the keyring is locked and was not unlocked"};
  p.h.store->fail_with(locked, "remove");

  ASSERT_TRUE(p.call("unpair_this_computer", R"({"input":{"forget_passwords":true}})").ok);
  EXPECT_TRUE(p.capture.sink().contains(
      "keychain delete failed: keychain unavailable: the keyring is locked and was not unlocked"));
  EXPECT_TRUE(p.h.store->value(portal_service, "stray.wd1.myworkdayjobs.com"));
  EXPECT_TRUE(worker::unpair_owed(dir));

  const auto refused = p.call("pair", R"({"code":"123456"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text,
            "E_KEYCHAIN: the saved job site passwords of the last pairing could not all be forgotten");
  EXPECT_EQ(p.backend.count(kRegisterPath), 0U);
  EXPECT_EQ(p.h.state()->panel.pairing_error, "E_KEYCHAIN");
  EXPECT_FALSE(p.h.state()->api.device_token().has_value());

  p.h.store->fail_with(std::nullopt);
  const auto paired = p.call("pair", R"({"code":"123456"})");
  ASSERT_TRUE(paired.ok) << paired.text;
  EXPECT_FALSE(worker::unpair_owed(dir));
  EXPECT_FALSE(p.h.store->value(portal_service, "acme.wd5.myworkdayjobs.com"));
  EXPECT_FALSE(p.h.store->value(portal_service, "stray.wd1.myworkdayjobs.com"));
  EXPECT_EQ(p.h.state()->config.account_id, "acct-2");
}

// An unpair while the backend can't be reached and the locked keyring refuses deletes: the device is owed
// back and its token kept in a keychain item of its own, "device-token" is not deleted and no pairing is made
// beside it. Once the keyring deletes, the next "Pair" removes it first, and gives the device back before it
// registers, the backend answering again; its item goes. The token is sent with nothing but its revoke.
TEST(Unpair, WithTheBackendDownAndTheKeyringLockedTheDeviceIsGivenBackOnceTheBackendAnswers) {
  PanelHarness p(PanelOptions{.manual_clock = true});
  const auto dir = p.h.data.path();
  p.h.store->put(identity::kAppIdentifier, keychain::kDeviceTokenAccount, "device-token-1");
  p.backend.script(
      std::string(kRevokePath),
      {{.status = 503, .body = ""}, {.body = R"({"revoked":true,"server_now":"2026-12-14T00:00:00Z"})"}});
  p.backend.reply(std::string(kRegisterPath), {.body = pair_answer("acct-2")});
  p.h.store->fail_with(keychain::KeychainError{keychain::KeychainError::Kind::Unavailable, "locked"},
                       "remove");

  ASSERT_TRUE(p.call("unpair_this_computer", R"({"input":{}})").ok);
  EXPECT_EQ(item(p, keychain::kDeviceTokenAccount), "device-token-1");
  EXPECT_EQ(given_back_item(p, "device-token-1"), "device-token-1");
  EXPECT_TRUE(worker::unpair_owed(dir));
  EXPECT_TRUE(std::filesystem::exists(dir / worker::kGiveBackFile));
  EXPECT_FALSE(p.h.state()->api.device_token().has_value());

  p.run_give_backs();
  ASSERT_TRUE(p.backend.wait_for_count(kRevokePath, 1, std::chrono::seconds(20)));
  ASSERT_TRUE(ombrel::testing::eventually([&] {
    const auto state = p.h.state();
    return !state->give_backs.settled() && state->give_backs.backend.failing_since.has_value();
  }));
  EXPECT_TRUE(owed_back(p, "device-token-1"));

  const auto refused = p.call("pair", R"({"code":"123456"})");
  EXPECT_EQ(refused.text, "E_KEYCHAIN: the last pairing's keychain items could not all be removed");
  EXPECT_EQ(p.backend.count(kRegisterPath), 0U);
  EXPECT_EQ(p.h.state()->panel.pairing_error, "E_KEYCHAIN");

  // The backend answers again: the pairing gives the device back before it registers, whatever the wait its
  // last failure set.
  p.h.store->fail_with(std::nullopt);
  const auto paired = p.call("pair", R"({"code":"123456"})");
  ASSERT_TRUE(paired.ok) << paired.text;
  EXPECT_FALSE(worker::unpair_owed(dir));
  EXPECT_EQ(item(p, keychain::kDeviceTokenAccount), "dt-new-secret");
  std::vector<std::string> paths;
  for (const auto& request : p.backend.requests()) {
    if (request.path == kRevokePath || request.path == kRegisterPath) paths.push_back(request.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{std::string(kRevokePath), std::string(kRevokePath),
                                             std::string(kRegisterPath)}));
  ASSERT_TRUE(ombrel::testing::eventually([&] { return p.h.state()->give_backs.settled(); }));
  EXPECT_EQ(given_back_item(p, "device-token-1"), "<none>");
  EXPECT_FALSE(std::filesystem::exists(dir / worker::kGiveBackFile));
  for (const auto& request : p.backend.requests()) {
    if (request.header("X-Ombrel-Device-Token") == "device-token-1") {
      EXPECT_EQ(request.path, kRevokePath);
    }
  }
}

// The backend hands this computer the token of a device owed back (its revoke refused a moment before) at a
// re-pairing: the pairing keeps it live, and it is never revoked while it is; once unpaired again, it is
// given back like any other.
TEST(Pair, KeptWithATokenOwedBackNeverGivesThatTokenBackWhileItIsLive) {
  PanelHarness p(PanelOptions{.manual_clock = true});
  p.h.store->put(identity::kAppIdentifier, keychain::kDeviceTokenAccount, "device-token-1");
  p.backend.reply(std::string(kRevokePath), {.status = 503, .body = ""});
  p.backend.reply(std::string(kRegisterPath), {.body = pair_answer("acct-1", true, "device-token-1")});
  p.run_give_backs();
  ASSERT_TRUE(p.call("unpair_this_computer", R"({"input":{}})").ok);
  ASSERT_TRUE(p.backend.wait_for_count(kRevokePath, 1, std::chrono::seconds(20)));

  const auto paired = p.call("pair", R"({"code":"123456"})");
  ASSERT_TRUE(paired.ok) << paired.text;
  EXPECT_EQ(p.h.state()->api.device_token(), "device-token-1");
  EXPECT_FALSE(owed_back(p, "device-token-1"));
  ASSERT_TRUE(ombrel::testing::eventually([&] { return given_back_item(p, "device-token-1") == "<none>"; }));
  const std::size_t revokes = p.backend.count(kRevokePath);
  p.backend.reply(std::string(kRevokePath),
                  {.body = R"({"revoked":true,"server_now":"2026-12-14T00:00:00Z"})"});
  p.h.manual.advance(worker::kGiveBackLongestRetry);
  EXPECT_FALSE(p.backend.wait_for_count(kRevokePath, revokes + 1, std::chrono::milliseconds(300)))
      << "the live pairing's token was revoked";

  ASSERT_TRUE(p.call("unpair_this_computer", R"({"input":{}})").ok);
  ASSERT_TRUE(p.backend.wait_for_count(kRevokePath, revokes + 1, std::chrono::seconds(20)));
  EXPECT_EQ(p.backend.requests_to(kRevokePath).back().header("X-Ombrel-Device-Token"), "device-token-1");
}

// Two finishes of one owed unpair: a pairing's, and the start-up check's or that of the same code submitted a
// second time. The other one comes while the first still deletes and waits for it. It must not undo the
// pairing the first one makes: the new device token and a job-site password saved after it stay, and the
// pairing made is the one kept.
TEST(Unpair, AFinishThatComesWhileAnotherRunsNeverUndoesThePairingMadeAfterIt) {
  enum class Other { StartUpCheck, SecondSubmit };
  for (const Other other : {Other::StartUpCheck, Other::SecondSubmit}) {
    SCOPED_TRACE(other == Other::StartUpCheck ? "the start-up check's finish" : "the code submitted twice");
    PanelHarness p(PanelOptions{.paired = false, .manual_clock = true});
    const auto dir = p.h.data.path();
    const std::string portal_service = p.keychain->portal_service();
    p.h.store->put(identity::kAppIdentifier, keychain::kDeviceTokenAccount, "device-token-0");
    p.h.store->put(portal_service, "acme.wd5.myworkdayjobs.com", "secret");
    ASSERT_TRUE(worker::write_owed_unpair(
        dir,
        {"dev-0", "acct-0", worker::token_fingerprint("device-token-0"), worker::pairing_items(), true}));
    p.backend.script(std::string(kRegisterPath),
                     {{.body = pair_answer("acct-1")},
                      {.status = 400, .body = R"({"error":{"code":"E_PAIRING_INVALID","message":"used"}})"}});
    p.backend.reply(std::string(kRevokePath),
                    {.body = R"({"revoked":true,"server_now":"2026-12-14T00:00:00Z"})"});
    p.h.store->hang("remove");
    // Declared before the release: a test that ends early lets the keychain go before it waits for these.
    std::future<platform::InvokeOutcome> second;
    std::future<void> check;
    const Release release{*p.h.store};

    auto first = p.h.shell.invoke("pair", R"({"code":"123456"})");
    ASSERT_TRUE(p.h.store->wait_for_blocked(1)) << "the first finish does not delete";
    if (other == Other::SecondSubmit) {
      second = p.h.shell.invoke("pair", R"({"code":"123456"})");
    } else {
      check = std::async(std::launch::async, [&] {
        const portal::PortalEnv passwords = app::portal_env(*p.h.app);
        (void)worker::finish_owed_unpair({*p.h.app->worker_state, &passwords});
      });
    }
    // The first finish's wait for its delete, and the other's for the turn.
    ASSERT_TRUE(p.h.manual.wait_for_parked(2)) << "the other finish does not wait for the first";
    p.h.store->release();
    ASSERT_TRUE(ombrel::testing::eventually([&] { return p.h.state()->api.device_token().has_value(); }));
    p.h.store->put(portal_service, "later.wd1.myworkdayjobs.com", "saved after pairing");
    if (second.valid()) {
      ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    if (check.valid()) {
      ASSERT_EQ(check.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    EXPECT_EQ(item(p, keychain::kDeviceTokenAccount), "dt-new-secret");
    EXPECT_EQ(p.h.store->value(portal_service, "later.wd1.myworkdayjobs.com"), "saved after pairing");
    EXPECT_FALSE(p.h.store->value(portal_service, "acme.wd5.myworkdayjobs.com"));
    EXPECT_FALSE(worker::unpair_owed(dir));
    EXPECT_EQ(p.h.state()->api.device_token(), "dt-new-secret");
    EXPECT_EQ(p.h.state()->config.account_id, "acct-1");
  }
}

// The person's wish to forget the passwords is on disk before the unpair deletes anything: a stop halfway
// leaves the forget owed.
TEST(Unpair, TheWishToForgetThePasswordsIsWrittenDownBeforeAnyDelete) {
  PanelHarness p(PanelOptions{.manual_clock = true});
  const auto dir = p.h.data.path();
  p.h.store->put(p.keychain->portal_service(), "acme.wd5.myworkdayjobs.com", "secret");
  p.backend.reply(std::string(kRevokePath),
                  {.body = R"({"revoked":true,"server_now":"2026-12-14T00:00:00Z"})"});
  p.h.store->hang("remove");
  const Release release{*p.h.store};

  auto reply = p.h.shell.invoke("unpair_this_computer", R"({"input":{"forget_passwords":true}})");
  ASSERT_TRUE(p.h.store->wait_for_blocked(1));
  const auto owed = worker::read_owed_unpair(dir);
  ASSERT_TRUE(owed.has_value()) << "nothing written down before the first delete";
  EXPECT_TRUE(owed->record.job_site_passwords);
  EXPECT_EQ(owed->record.token, worker::token_fingerprint("device-token-1"));

  p.h.store->release();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(reply.get().ok);
  EXPECT_FALSE(worker::unpair_owed(dir));
  EXPECT_FALSE(p.h.store->value(p.keychain->portal_service(), "acme.wd5.myworkdayjobs.com"));
}

TEST(Unpair, TheInputRecordIsReadStrictly) {
  PanelHarness p;
  EXPECT_EQ(p.call("unpair_this_computer", "{}").text,
            "command unpair_this_computer missing required key input");
  const auto refused = p.call("unpair_this_computer", R"({"input":{"forget_passwords":"yes"}})");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("invalid args `input` for command `unpair_this_computer`: "), std::string::npos)
      << refused.text;
  EXPECT_EQ(p.h.state()->api.device_token(), "device-token-1");
  EXPECT_EQ(p.pushes(), 0U);
}

// An account that takes one worker.
fakes::OneDeviceAccount one_device_account(fakes::FakeBackend& backend) {
  return {backend, "dt-device-",
          [](std::string_view token, int) { return pair_answer("acct-1", false, token); }};
}

// The pair command's context with a stop of the test's own, so a pairing can follow a stopped one.
std::future<std::expected<void, std::string>> pair_until(PanelHarness& p, std::stop_token stop) {
  return std::async(std::launch::async, [&p, stop = std::move(stop)] {
    const app::AppHandle& app = p.h.app;
    worker::PairingContext context{
        *app->worker_state,
        app->keychain(),
        [] {},
        {},
        [app](const worker::PairingTurn& turn) {
          const portal::PortalEnv passwords = app::portal_env(*app);
          return worker::finish_owed_unpair({*app->worker_state, &passwords}, turn);
        },
        {},
        stop};
    return worker::pair(context, "123456");
  });
}

// A pairing stopped (a quit, a log-out, SIGTERM) while the keyring does not answer its token write, which it
// waits for: what it answered. The keyring stays hung for the caller to release.
std::expected<void, std::string> stopped_at_its_token_write(PanelHarness& p) {
  p.h.store->hang("set", keychain::kDeviceTokenAccount);
  std::stop_source quit;
  auto pairing = pair_until(p, quit.get_token());
  const StopAtEnd stop_at_end{quit};
  EXPECT_TRUE(p.h.store->wait_for_blocked(1));
  EXPECT_TRUE(p.h.manual.wait_for_parked(1));
  quit.request_stop();
  if (pairing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the pairing did not end at the stop";
    return std::unexpected("no answer");
  }
  return pairing.get();
}

std::vector<std::string> revoked_tokens(const PanelHarness& p) {
  std::vector<std::string> tokens;
  for (const auto& request : p.backend.requests_to(kRevokePath))
    tokens.push_back(request.header("X-Ombrel-Device-Token").value_or("<none>"));
  return tokens;
}

// A stop (quit, log-out, SIGTERM) while the keyring does not answer the token write: the wait ends at the
// stop, and the new device is owed back before the pairing ends. Its token goes to a keychain item of its
// own, never to "device-token", which the write that lands late leaves as it was: the last pairing's token,
// when there was one, is the next start's. Whether the backend confirms the revoke now or only after a
// restart, the device is given back and its item goes.
TEST(Pair, StoppedAtTheTokenWriteGivesTheDeviceBack) {
  for (const bool last_token : {false, true}) {
    for (const bool backend_up : {true, false}) {
      SCOPED_TRACE(last_token ? "the keyring holds the last pairing's token" : "the keyring holds no token");
      SCOPED_TRACE(backend_up ? "the backend confirms the revoke" : "the backend is down until a restart");
      PanelHarness p(PanelOptions{.paired = false, .manual_clock = true});
      const auto dir = p.h.data.path();
      if (last_token) p.h.store->put(identity::kAppIdentifier, keychain::kDeviceTokenAccount, "dt-last");
      p.backend.reply(std::string(kRegisterPath), {.body = pair_answer("acct-1", false)});
      if (backend_up) {
        p.backend.reply(std::string(kRevokePath),
                        {.body = R"({"revoked":true,"server_now":"2026-12-14T00:00:00Z"})"});
      } else {
        p.backend.reply(std::string(kRevokePath), {.status = 503, .body = ""});
      }
      const Release release{*p.h.store};
      const auto outcome = stopped_at_its_token_write(p);
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), "E_KEYCHAIN: the pairing was stopped before its device token was kept");
      EXPECT_TRUE(owed_back(p, "dt-new-secret"));
      ASSERT_TRUE(ombrel::testing::eventually([&] {
        return worker::wait_until_kept(*p.h.app->worker_state, worker::token_fingerprint("dt-new-secret"),
                                       p.h.manual.now());
      })) << "the token is not kept for its give-back";
      EXPECT_EQ(given_back_item(p, "dt-new-secret"), "dt-new-secret");
      EXPECT_TRUE(worker::give_back_before_quit(*p.h.app->worker_state, p.h.manual, p.h.manual.now()));
      EXPECT_FALSE(worker::unpair_owed(dir));
      EXPECT_FALSE(p.h.state()->api.device_token().has_value());

      // The keyring answers after all: the write that landed late is undone.
      p.h.store->release();
      const std::string last = last_token ? "dt-last" : "<none>";
      EXPECT_TRUE(
          ombrel::testing::eventually([&] { return item(p, keychain::kDeviceTokenAccount) == last; }));

      p.run_give_backs();
      ASSERT_TRUE(p.backend.wait_for_count(kRevokePath, 1, std::chrono::seconds(20)));
      EXPECT_EQ(p.backend.requests_to(kRevokePath).front().header("X-Ombrel-Device-Token"), "dt-new-secret");
      if (!backend_up) {
        // Quit and start again: what is owed is read back from disk, and its token from its own item.
        ASSERT_TRUE(ombrel::testing::eventually([&] {
          const auto state = p.h.state();
          return state->give_backs.devices.size() == 1 && state->give_backs.backend.failing_since.has_value();
        }));
        p.give_backs.reset();
        p.backend.reply(std::string(kRevokePath),
                        {.body = R"({"revoked":true,"server_now":"2026-12-14T00:00:00Z"})"});
        core::Guarded<worker::WorkerState> next(
            worker::new_state(config::defaults(), p.h.state()->api.outside_pairing(), p.h.manual, dir));
        ASSERT_EQ(next.read()->give_backs.devices.size(), 1U);
        EXPECT_FALSE(next.read()->give_backs.devices.front().token.has_value());
        std::jthread task([&](std::stop_token stop) { worker::run_give_backs(next, stop); });
        ASSERT_TRUE(p.backend.wait_for_count(kRevokePath, 2, std::chrono::seconds(20)));
        EXPECT_EQ(p.backend.requests_to(kRevokePath).back().header("X-Ombrel-Device-Token"), "dt-new-secret");
        ASSERT_TRUE(ombrel::testing::eventually([&] { return next.read()->give_backs.settled(); }));
      } else {
        ASSERT_TRUE(ombrel::testing::eventually([&] { return p.h.state()->give_backs.settled(); }));
      }
      EXPECT_EQ(given_back_item(p, "dt-new-secret"), "<none>");
      EXPECT_FALSE(std::filesystem::exists(dir / worker::kGiveBackFile));
      EXPECT_EQ(item(p, keychain::kDeviceTokenAccount), last);
    }
  }
}

// On an account that takes one worker, a pairing stopped at its token write leaves the account free: the
// next pairing is not refused.
TEST(Pair, AfterAPairingStoppedAtItsTokenWriteTheNextPairsOnAOneDeviceAccount) {
  PanelHarness p(PanelOptions{.paired = false, .manual_clock = true});
  const fakes::OneDeviceAccount account = one_device_account(p.backend);
  {
    const Release release{*p.h.store};
    EXPECT_FALSE(stopped_at_its_token_write(p));
  }
  p.run_give_backs();
  ASSERT_TRUE(ombrel::testing::eventually([&] { return account.live().empty(); }));

  auto next = pair_until(p, {});
  ASSERT_EQ(next.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto outcome = next.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(account.live(), (std::vector<std::string>{"dt-device-2"}));
  EXPECT_EQ(p.h.state()->api.device_token(), "dt-device-2");
  EXPECT_EQ(item(p, keychain::kDeviceTokenAccount), "dt-device-2");
  EXPECT_FALSE(worker::unpair_owed(p.h.data.path()));
}

// The backend hands the token of a device owed back to a re-pairing (its revoke refused until then, and
// once more by the pairing's own try before its register). No revoke goes from the register's answer until
// the pairing has settled its token: kept live, it is never given back.
TEST(Pair, NoRevokeGoesWhileAPairingSettlesTheTokenOwedBackThatItGot) {
  PanelHarness p(PanelOptions{.manual_clock = true});
  p.h.store->put(identity::kAppIdentifier, keychain::kDeviceTokenAccount, "device-token-1");
  p.backend.script(std::string(kRevokePath),
                   {{.status = 503, .body = ""},
                    {.status = 503, .body = ""},
                    {.body = R"({"revoked":true,"server_now":"2026-12-14T00:00:00Z"})"}});
  p.backend.reply(std::string(kRegisterPath), {.body = pair_answer("acct-1", true, "device-token-1")});
  p.run_give_backs();
  ASSERT_TRUE(p.call("unpair_this_computer", R"({"input":{}})").ok);
  ASSERT_TRUE(p.backend.wait_for_count(kRevokePath, 1, std::chrono::seconds(20)));

  // The pairing stays at its token write, its register answered.
  const Release release{*p.h.store};
  p.h.store->hang("set", keychain::kDeviceTokenAccount);
  std::stop_source quit;
  const StopAtEnd stop_at_end{quit};
  auto pairing = pair_until(p, quit.get_token());
  ASSERT_TRUE(p.backend.wait_for_count(kRegisterPath, 1, std::chrono::seconds(20)));
  ASSERT_TRUE(p.h.store->wait_for_blocked(1));
  EXPECT_EQ(p.backend.count(kRevokePath), 2U) << "the pairing did not try the owed device first";
  EXPECT_FALSE(p.backend.wait_for_count(kRevokePath, 3, std::chrono::milliseconds(500)))
      << "a revoke went while the pairing settled its token";

  p.h.store->release();
  ASSERT_EQ(pairing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto paired = pairing.get();
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ(p.h.state()->api.device_token(), "device-token-1");
  EXPECT_TRUE(ombrel::testing::eventually([&] { return given_back_item(p, "device-token-1") == "<none>"; }));
  p.h.manual.advance(worker::kGiveBackLongestRetry);
  EXPECT_FALSE(p.backend.wait_for_count(kRevokePath, 3, std::chrono::milliseconds(300)))
      << "the live pairing's token was revoked";
}

// A device owed only through its keychain item, on an account that takes one worker, while the start has not
// listed the items (its search failed and waits to be tried again, or is slow): a pairing lists them itself
// and gives the device back before its register, which is not refused.
TEST(Pair, ListsTheDevicesOwedBeforeItsRegisterWhenTheStartHasNot) {
  for (const bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "the start's search is slow" : "the start's search failed");
    PanelHarness p(PanelOptions{.paired = false, .manual_clock = true});
    fakes::OneDeviceAccount account = one_device_account(p.backend);
    account.adopt("dt-owed");
    p.h.store->put(identity::kAppIdentifier, worker::give_back_item(worker::token_fingerprint("dt-owed")),
                   "dt-owed");
    const Release release{*p.h.store};
    if (slow) {
      p.h.store->hang("accounts");
    } else {
      p.h.store->fail_next("accounts",
                           keychain::KeychainError{keychain::KeychainError::Kind::Failed, "busy"});
    }
    log::ScopedCapture capture;
    p.run_give_backs();
    if (slow) {
      ASSERT_TRUE(p.h.store->wait_for_blocked(1));
    } else {
      ASSERT_TRUE(ombrel::testing::eventually([&] {
        return capture.sink().contains(
            "the keychain did not list the tokens of the devices given back (busy); trying again in 15s");
      }));
    }

    const std::size_t parks = p.h.manual.parks();
    auto pairing = pair_until(p, {});
    if (slow) {
      // The pairing waits for the search out, not a new one.
      ASSERT_TRUE(ombrel::testing::eventually([&] { return p.h.manual.parks() > parks; }));
      EXPECT_EQ(p.backend.count(kRegisterPath), 0U);
      p.h.store->release();
    }
    ASSERT_EQ(pairing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto paired = pairing.get();
    ASSERT_TRUE(paired) << paired.error();
    EXPECT_EQ(account.registers(), 1U) << "the register was refused";
    EXPECT_EQ(revoked_tokens(p), std::vector<std::string>{"dt-owed"});
    EXPECT_EQ(account.live(), std::vector<std::string>{"dt-device-1"});
    EXPECT_TRUE(ombrel::testing::eventually([&] { return given_back_item(p, "dt-owed") == "<none>"; }));
  }
}

// A pair command taken while the worker quits registers nothing, whether the quit came before it or while it
// waited for its turn; the shutdown's wait sees it from the moment it is taken.
TEST(Pair, NothingRegistersAfterTheQuit) {
  for (const bool waiting_for_the_turn : {false, true}) {
    SCOPED_TRACE(waiting_for_the_turn ? "waiting for its turn" : "taken after the quit");
    PanelHarness p(PanelOptions{.paired = false, .manual_clock = true});
    p.backend.reply(std::string(kRegisterPath), {.body = pair_answer("acct-1")});
    std::stop_source quit;
    const StopAtEnd stop_at_end{quit};
    std::optional<worker::PairingTurn> held;
    if (waiting_for_the_turn) {
      held = worker::PairingTurn::take(*p.h.app->worker_state);
    } else {
      quit.request_stop();
    }
    auto pairing = pair_until(p, quit.get_token());
    if (waiting_for_the_turn) {
      ASSERT_TRUE(p.h.manual.wait_for_parked(1));
      EXPECT_FALSE(worker::wait_for_pairings(*p.h.app->worker_state, p.h.manual, p.h.manual.now()))
          << "the shutdown does not see the pairing waiting for its turn";
      quit.request_stop();
    }
    ASSERT_EQ(pairing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto outcome = pairing.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "E_INTERNAL: the worker is quitting");
    held.reset();
    EXPECT_EQ(p.backend.count(kRegisterPath), 0U);
    EXPECT_TRUE(worker::wait_for_pairings(*p.h.app->worker_state, p.h.manual, p.h.manual.now()));
  }
}

// The start-up read of the device token timed out (a locked keyring), and the person pairs again while the
// keyring holds the last pairing's token. Whenever the read's answer comes (before the pairing, while it is
// under way, or after the pairing's write, bringing that pairing's own token), the last pairing's device is
// given back once the new pairing is kept, and the new pairing is the one that stays.
TEST(LateStartupToken, WhicheverOrderTheKeyringAnswersInTheReplacedDeviceIsGivenBack) {
  enum class Answer { BeforeThePairing, WhileItIsUnderWay, AfterItsWriteWithItsOwnToken, AfterItsWrite };
  for (const Answer when : {Answer::BeforeThePairing, Answer::WhileItIsUnderWay,
                            Answer::AfterItsWriteWithItsOwnToken, Answer::AfterItsWrite}) {
    SCOPED_TRACE(static_cast<int>(when));
    PanelHarness p(PanelOptions{.paired = false});
    p.run_give_backs();
    p.h.store->put(identity::kAppIdentifier, keychain::kDeviceTokenAccount, "late-token");
    p.backend.reply(std::string(kRevokePath),
                    {.body = R"({"revoked":true,"server_now":"2026-12-14T00:00:00Z"})"});
    ombrel::testing::HeldRoute registering(p.backend, std::string(kRegisterPath),
                                           {.body = pair_answer("acct-1")});
    auto [answer, late_read] = core::make_oneshot<keychain::ReadAnswer>();
    auto check = std::async(std::launch::async, [&, read = std::move(late_read)]() mutable {
      startup::startup_check(p.h.app, std::move(read), {});
    });
    auto read_answers = [&, sender = std::move(answer)](std::string_view token) mutable {
      std::move(sender).send(
          keychain::ReadAnswer{keychain::ReadAnswer::Kind::Value, core::SecureBuffer::copy_of(token)});
    };

    if (when == Answer::BeforeThePairing) {
      read_answers("late-token");
      ASSERT_EQ(check.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      ASSERT_EQ(p.h.state()->api.device_token(), "late-token");
    }
    auto pairing = p.h.shell.invoke("pair", R"({"code":"123456"})");
    ASSERT_TRUE(registering.arrived());
    if (when == Answer::WhileItIsUnderWay) read_answers("late-token");
    registering.let_go();
    ASSERT_EQ(pairing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto outcome = pairing.get();
    ASSERT_TRUE(outcome.ok) << outcome.text;
    if (when == Answer::AfterItsWriteWithItsOwnToken) read_answers("dt-new-secret");
    if (when == Answer::AfterItsWrite) read_answers("late-token");
    ASSERT_EQ(check.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    EXPECT_EQ(p.h.state()->api.device_token(), "dt-new-secret");
    EXPECT_EQ(item(p, keychain::kDeviceTokenAccount), "dt-new-secret");
    ASSERT_TRUE(p.backend.wait_for_count(kRevokePath, 1, std::chrono::seconds(20)));
    ASSERT_TRUE(ombrel::testing::eventually([&] { return p.h.state()->give_backs.settled(); }));
    EXPECT_EQ(revoked_tokens(p), (std::vector<std::string>{"late-token"}));
  }
}

// The late read brings the last pairing's token while a pairing is under way that then fails before it
// writes anything: the keyring still holds that token, and the worker goes on with it.
TEST(LateStartupToken, APairingUnderWayThatFailsLeavesTheLastPairingToTheLateRead) {
  PanelHarness p(PanelOptions{.paired = false, .manual_clock = true});
  p.h.store->put(identity::kAppIdentifier, keychain::kDeviceTokenAccount, "late-token");
  ombrel::testing::HeldRoute registering(
      p.backend, std::string(kRegisterPath),
      {.status = 400, .body = R"({"error":{"code":"E_PAIRING_INVALID","message":"no such code"}})"});
  auto [answer, late_read] = core::make_oneshot<keychain::ReadAnswer>();
  auto pairing = p.h.shell.invoke("pair", R"({"code":"123456"})");
  ASSERT_TRUE(registering.arrived());
  std::move(answer).send(
      keychain::ReadAnswer{keychain::ReadAnswer::Kind::Value, core::SecureBuffer::copy_of("late-token")});
  auto check = std::async(std::launch::async, [&, read = std::move(late_read)]() mutable {
    startup::startup_check(p.h.app, std::move(read), {});
  });
  ASSERT_TRUE(p.h.manual.wait_for_parked(1)) << "the late read did not wait for the pairing under way";
  registering.let_go();
  ASSERT_EQ(pairing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(pairing.get().ok);
  ASSERT_EQ(check.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(p.h.state()->api.device_token(), "late-token");
  EXPECT_EQ(item(p, keychain::kDeviceTokenAccount), "late-token");
  EXPECT_TRUE(p.h.state()->give_backs.settled());
}

TEST(LockCode, ComesFromTheStoredKeyOfThisDeviceOnly) {
  PanelHarness p;
  // Never paired: null without asking the keychain.
  EXPECT_EQ(p.call("lock_code").text, "null");
  EXPECT_EQ(p.h.store->calls(), 0U);

  p.h.state()->config.device_id = "dev-1";
  EXPECT_EQ(p.call("lock_code").text, "null");  // no key stored yet

  auto key = lockbox::derive_key_pair();
  ASSERT_TRUE(key.has_value());
  key->device_id = "dev-1";
  ASSERT_TRUE(lockbox::store_lock_key(*p.keychain, *key).has_value());
  const std::string code = lockbox::lock_code(key->public_key);
  const auto outcome = p.call("lock_code");
  ASSERT_TRUE(outcome.ok) << outcome.text;
  EXPECT_EQ(outcome.text, (json{{"code", code}}.dump()));

  p.h.state()->config.device_id = "dev-2";  // a key of another device counts as none
  EXPECT_EQ(p.call("lock_code").text, "null");
}

// An unpair keeps the device id in the settings and deletes the lock key only after its section, on a keyring
// that may be slow: in between, and for a read already under way when the pairing ended, the keyring still
// answers with the ended pairing's key. The pairing screen asks then, and must get no code.
TEST(LockCode, NoneForAPairingThatHasEnded) {
  enum class When { AskedAfterTheUnpair, ReadUnderWayAcrossTheUnpair };
  for (const When when : {When::AskedAfterTheUnpair, When::ReadUnderWayAcrossTheUnpair}) {
    SCOPED_TRACE(when == When::AskedAfterTheUnpair ? "asked after the unpair" : "read under way across it");
    PanelHarness p;
    p.h.state()->config.device_id = "dev-1";
    auto key = lockbox::derive_key_pair();
    ASSERT_TRUE(key.has_value());
    key->device_id = "dev-1";
    ASSERT_TRUE(lockbox::store_lock_key(*p.keychain, *key).has_value());
    ASSERT_EQ(p.call("lock_code").text, (json{{"code", lockbox::lock_code(key->public_key)}}.dump()));
    const Release release{*p.h.store};

    std::future<platform::InvokeOutcome> asked;
    if (when == When::ReadUnderWayAcrossTheUnpair) {
      p.h.store->hang("get", keychain::kLockKeyAccount);
      asked = p.h.shell.invoke("lock_code", "{}");
      ASSERT_TRUE(p.h.store->wait_for_blocked(1)) << "the lock code does not read the keychain";
    }
    // The unpair's section; its keychain deletes have not run yet.
    std::optional<worker::UnpairEnding> ending;
    {
      auto state = p.h.state();
      ending.emplace(worker::unpair(*state, true));
    }
    if (when == When::AskedAfterTheUnpair) {
      asked = p.h.shell.invoke("lock_code", "{}");
    } else {
      p.h.store->release();
    }
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto outcome = asked.get();
    ASSERT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(outcome.text, "null");
    ASSERT_TRUE(p.h.store->value(identity::kAppIdentifier, keychain::kLockKeyAccount).has_value());

    const portal::PortalEnv passwords = app::portal_env(*p.h.app);
    EXPECT_TRUE(std::move(*ending).finish({*p.h.app->worker_state, &passwords}).none());
    EXPECT_EQ(p.call("lock_code").text, "null");
  }
}

TEST(PairingSecrets, NeverReachALogLine) {
  PanelHarness p(PanelOptions{.paired = false});
  p.backend.reply(std::string(kRegisterPath), {.body = pair_answer("acct-1")});
  ASSERT_TRUE(p.call("pair", R"({"code":"482913"})").ok);
  p.h.state()->config.device_id = "dev-9";
  auto key = lockbox::derive_key_pair();
  ASSERT_TRUE(key.has_value());
  key->device_id = "dev-9";
  ASSERT_TRUE(lockbox::store_lock_key(*p.keychain, *key).has_value());
  ASSERT_TRUE(p.call("lock_code").ok);
  p.call("pair", R"({"code":"99x"})");

  const std::string code = lockbox::lock_code(key->public_key);
  for (const auto& record : p.capture.sink().records()) {
    for (const std::string_view secret :
         {std::string_view("482913"), std::string_view("dt-new-secret"), std::string_view("rt-1"),
          std::string_view(code), std::string_view("99x")}) {
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    }
  }
}

}  // namespace
}  // namespace ombrel::panel
