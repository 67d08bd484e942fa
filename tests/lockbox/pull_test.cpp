/*
 * Runs a whole lockbox pull against a fake backend, keyring and clock: fetch the sealed boxes,
 * open and store them, draft notices, acknowledge, then ask for parked work to be requeued. The
 * fixture prepares a paired computer with a lock key and two expected sites, and seals boxes to
 * that key. Tests read the outcome from the backend's request log, the keyring, the data folder
 * and what the fake host recorded. Several tests stop a pull halfway on another thread, so that an
 * unpair or a removal lands at a known point. The last test calls the notice wording directly,
 * with no backend involved.
 */
#include "lockbox/pull.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config/map_file.hpp"
#include "core/encoding/hex.hpp"
#include "lockbox/key_store.hpp"
#include "lockbox/removed_sites.hpp"
#include "lockbox/sealer.hpp"
#include "portal/index.hpp"
#include "support/api_fixture.hpp"
#include "support/scratch.hpp"
#include "worker/pairing/forget_passwords.hpp"

namespace ombrel::lockbox {
namespace {

using Json = nlohmann::json;
using worker::NoticeDraft;
using worker::NoticeKind;
using worker::NoticeSeverity;

const std::string kDevice = "0b8f2f8e-0d3c-4c1e-9a51-3f0f6f1f2a10";
const std::string kAccount = "5a1e7c44-93f2-4b0e-8d6a-2c4b9e0f7d31";
const std::string kHostA = "a.wd1.myworkdayjobs.com";
const std::string kHostB = "b.wd1.myworkdayjobs.com";
const std::string kPull = "/functions/v1/worker-register/lockbox/pull";
const std::string kAck = "/functions/v1/worker-register/lockbox/ack";
const std::string kRequeue = "/functions/v1/worker-register/picks/requeue-portal-parks";
const std::string kPortalService = "com.ombrel.worker.portal";

// Stands between the pull and the worker: it hands out the pairing state and keeps what the pull
// reports. The public members are read by the tests after the pull has returned. The client alone
// is guarded by the mutex, since it can be replaced while a pull runs.
class FakePullHost final : public LockboxPullHost {
 public:
  // The environment is held by reference and has to outlive the host. Tests that pass their own
  // must declare it first.
  FakePullHost(api::ApiClient client, const portal::PortalEnv& env) : client_(std::move(client)), env_(env) {}
  // A std::mutex cannot be moved, so the new host gets its own. The ids and the recordings are not
  // carried over either: they start from their defaults.
  FakePullHost(FakePullHost&& other) noexcept : client_(std::move(other.client_)), env_(other.env_) {}
  PullState copy_state() override {
    // Copies the ids and the client under one lock, so a caller works on a snapshot that a later
    // unpair cannot change under it.
    std::scoped_lock lock(client_mutex_);
    return {device_id, account_id, client_};
  }
  // The person unpairs this computer while the pull runs: its device token is gone.
  void unpair() {
    std::scoped_lock lock(client_mutex_);
    // The device and account ids stay as they were. What tells an ended pairing apart is the
    // missing token, which call() looks at.
    client_ = client_.outside_pairing();
  }
  // Reads the state anew for each request, so an unpair since the last one takes effect here: it
  // returns false and the request does not run. The request runs outside the lock, which lets
  // unpair() proceed while an answer is awaited.
  bool call(const std::function<void(const api::ApiClient&)>& request) override {
    const PullState now = copy_state();
    if (!now.client.device_token()) return false;
    request(now.client);
    return true;
  }
  bool add_notices(std::vector<NoticeDraft> drafts) override {
    // One call counts as one section, however many drafts it brings. The tests use this to see
    // that a pull hands over its notices together.
    ++notice_sections;
    for (auto& draft : drafts) notices.push_back(std::move(draft));
    return true;
  }
  void reverify_device_token(std::string_view call) override { rechecks.emplace_back(call); }
  // Counts the end of a pull. The tests expect exactly one for each task run, whether the pull
  // succeeds, fails or does not start.
  void pull_ended() override { ++ended; }
  const portal::PortalEnv& env() override { return env_; }

  std::optional<std::string> device_id = kDevice;
  std::optional<std::string> account_id = kAccount;
  std::vector<NoticeDraft> notices;
  int notice_sections = 0;
  std::vector<std::string> rechecks;
  int ended = 0;

 private:
  std::mutex client_mutex_;
  api::ApiClient client_;
  const portal::PortalEnv& env_;
};

// Gives each test a data folder, a lock key and an environment of its own. Helpers build the
// pull's answer, hold it back, or read back what was acknowledged and requeued.
class LockboxPull : public api::testing::ApiFixture {
 protected:
  void SetUp() override {
    // value() throws if no pair could be made, which fails the test here instead of later with a
    // key of zeros.
    key_ = derive_key_pair().value();
    // A derived pair has no device id, so it must be set before the key is stored for this device.
    key_.device_id = kDevice;
    ASSERT_TRUE(store_lock_key(*keychain_, key_));
    ask_for({kHostA, kHostB});
    // Default answers for the calls that follow a successful pull. Tests about failing calls
    // replace them.
    backend_.reply(kAck, {.body = R"({"closed":1})"});
    backend_.reply(kRequeue, {.body = R"({"requeued":[]})"});
  }

  // Sets an entry for each given host and removes none. The entries are what clear_lockbox_walls
  // drops when a computer is unpaired.
  void ask_for(const std::vector<std::string>& hosts) {
    ASSERT_TRUE(
        config::update_number_map(dir_.path(), config::kLockboxWallsFile, [&](config::NumberMap& map) {
          for (const auto& host : hosts) map[host] = 1;
        }));
  }

  // n becomes the last two hex digits of the id, so box 1 ends in "01" and ids stay apart for n
  // from 0 to 255. By default the box was sealed 30 seconds ago and runs out in an hour. Tests
  // that care about the order of sealing and removal overwrite "iat".
  Json box(int n, const std::string& host, std::string password = "s3cret-password") const {
    // Read from the environment's clock, the same one that removals are stamped with, so the two
    // times can be compared.
    const std::int64_t now = env_.unix_now();
    return {{"box_id", fmt::format("7d444840-9dc0-11d1-b245-5ffdce74fa{:02x}", n)},
            {"device_id", kDevice},
            {"host", host},
            {"iat", now - 30},
            {"exp", now + 3600},
            {"payload", {{"u", "ada"}, {"p", password}}}};
  }

  // The pull answer with these boxes, sealed by the independent sealer, and these notices.
  std::string pull_body(const std::vector<Json>& boxes, Json notices = Json::array()) const {
    Json sealed = Json::array();
    // With no boxes the sealer is not called and "boxes" stays an empty array, which is how an
    // answer with nothing to store looks.
    if (!boxes.empty()) {
      sealed = testing::seal_json(
          {{"public_key", core::hex_lower(key_.public_key)}, {"account_id", kAccount}, {"boxes", boxes}});
    }
    return Json{{"boxes", sealed}, {"notices", notices}}.dump();
  }
  void answer_pull(const std::vector<Json>& boxes, Json notices = Json::array()) {
    backend_.reply(kPull, {.body = pull_body(boxes, std::move(notices))});
  }

  // The pull answers `body`; the first answer waits, once it has arrived, until the test lets it go.
  struct HeldAnswer {
    // Set by the backend when the request comes in. The test waits on it to know that the pull has
    // got this far.
    std::promise<void> arrived;
    std::promise<void> go;
  };
  std::shared_ptr<HeldAnswer> hold_pull_answer(std::string body) {
    auto held = std::make_shared<HeldAnswer>();
    // The promises are shared between the test and the handler, so they live as long as either
    // needs them. The shared future and the shared flag also let the handler be copied.
    backend_.handle(kPull, [held, go = held->go.get_future().share(), body = std::move(body),
                            first = std::make_shared<std::atomic<bool>>(true)](const fakes::FakeRequest&) {
      // exchange() lets one request see true. That one waits, and later ones are answered at once.
      // A second pull in the same test would otherwise set the promise twice, which throws.
      if (first->exchange(false)) {
        held->arrived.set_value();
        go.wait();
      }
      return fakes::FakeReply{.body = body};
    });
    return held;
  }

  // What the panel's removal of a site's password does in its turn, at `removed_at` on the server's clock.
  void remove_site(const portal::PortalEnv& env, const std::string& site, std::int64_t removed_at) {
    // Taken before anything is written and kept in scope to the end, so that saving a box cannot
    // fall between the record and the deletion.
    const portal::SaveTurn turn = env.take_save_turn();
    record_removal(env.data_dir, site, removed_at);
    env.keychain.delete_portal_item(site);
  }

  std::vector<std::string> outcomes() const {
    std::vector<std::string> words;
    const Json ack = ack_body();
    // Keeps the order of the acknowledgement, so tests can compare the whole list and not just its
    // content.
    for (const auto& result : ack.at("results")) words.push_back(result.at("outcome"));
    return words;
  }

  // Reads the first acknowledgement in the log and throws if there is none. A test that pulls
  // twice must clear the log in between, or it reads the old one again.
  Json ack_body() const { return Json::parse(backend_.requests_to(kAck).at(0).body); }

  std::vector<std::string> requeued_hosts() const {
    std::vector<std::string> hosts;
    // One entry for each requeue call, in the order they were sent. A site requeued twice would
    // show up twice.
    for (const auto& request : backend_.requests_to(kRequeue))
      hosts.push_back(Json::parse(request.body).at("portal_host"));
    return hosts;
  }

  FakePullHost host() { return FakePullHost(client(), env_); }

  // Two boxes; the first one's read of the saved password waits on the keyring while the person unpairs
  // this computer, forgetting the passwords or not; the second waits for its turn meanwhile.
  void unpair_while_the_first_box_is_stored(bool forget) {
    answer_pull({box(1, kHostA), box(2, kHostB)});
    auto h = host();
    // Set before the pull starts. Otherwise the read might already be over by the time it is told
    // to hang.
    store_->hang("get", kHostA);
    // Launched as async so that it starts on its own thread now. A deferred launch would wait for
    // get() and never reach the keyring.
    auto pulling = std::async(std::launch::async, [&] { lockbox_pull_task(h); });
    std::future<void> forgetting;
    // Declared after both futures, so it is destroyed before them. Their destructors wait for the
    // threads, which could not finish while the keyring still hangs.
    const ReleaseOnExit release{*store_};
    // Once this returns, the first box has passed the checks before its read and is waiting inside
    // the keyring, so the unpair really comes in the middle.
    ASSERT_TRUE(store_->wait_for_blocked(1));

    h.unpair();
    // Together with the lost token this is the state an unpair leaves behind: no expected sites.
    config::clear_lockbox_walls(dir_.path());
    if (forget) {
      // Runs on its own thread because it has to wait for the turn that the first box is holding.
      // Calling it here would block the test before the release below.
      forgetting = std::async(std::launch::async, [&] { worker::forget_job_site_passwords(env_); });
      ASSERT_TRUE(clock_.wait_for_parked(2)) << "forgetting waits for the box's turn";
    }
    store_->release();
    // get() waits for the thread and passes on an exception from it. The checks below need both
    // threads to be done.
    pulling.get();
    if (forget) forgetting.get();

    for (const auto& site : {kHostA, kHostB})
      EXPECT_FALSE(store_->value(kPortalService, site)) << site << " stored after the unpair";
    // A password and its index row are written separately, so both are checked. A row without a
    // password would show a site that has nothing saved.
    EXPECT_TRUE(portal::load_index(dir_.path()).empty());
    EXPECT_EQ(backend_.count(kAck), 0u);
    EXPECT_EQ(backend_.count(kRequeue), 0u);
    EXPECT_TRUE(h.notices.empty());
    // The pull still reports its end, although it acknowledged nothing and drafted nothing.
    EXPECT_EQ(h.ended, 1);
  }

  // Lets go of the keyring when the scope is left, also when a failed ASSERT returns early.
  // Without it a failing test would hang instead of reporting.
  struct ReleaseOnExit {
    fakes::FakeKeychainStore& store;
    ~ReleaseOnExit() { store.release(); }
  };

  ombrel::testing::ScratchDir dir_;
  portal::PortalLocks locks_;
  // Built from the folder and the locks, so these have to be declared above it: members are
  // initialised in the order of their declaration.
  portal::PortalEnv env_{dir_.path(), *keychain_, clock_, locks_};
  LockKey key_;
};

TEST_F(LockboxPull, StoresNotifiesAcknowledgesAndRequeues) {
  const Json notices =
      Json::array({{{"box_id", "n-1"}, {"host", "ACME.wd1.myworkdayjobs.com"}, {"reason", "device_unpaired"}},
                   {{"box_id", "n-2"}, {"host", kHostA}, {"reason", "revoked"}}});
  answer_pull({box(1, kHostA), box(2, kHostB)}, notices);
  auto h = host();
  lockbox_pull_task(h);

  // The pull call.
  EXPECT_EQ(Json::parse(backend_.requests_to(kPull).at(0).body), Json({{"limit", 10}}));

  // Both passwords stored, never logged.
  const auto rows = portal::load_index(dir_.path());
  // Asserted before rows[0] is read, since an empty index would make that access invalid.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].source, portal::PortalSource::Phone);
  EXPECT_NE(store_->value("com.ombrel.worker.portal", kHostA)->find("s3cret-password"), std::string::npos);
  expect_not_logged({"s3cret-password"});

  // The notices, in order, in one section.
  EXPECT_EQ(h.notice_sections, 1);
  // Four inputs become two notices: the unpaired box gives one, the two stored passwords share
  // one, and the revoked box gives none. The revoked one is acknowledged as seen all the same.
  ASSERT_EQ(h.notices.size(), 2u);
  EXPECT_EQ(h.notices[0].kind, NoticeKind::LockboxReturned);
  EXPECT_EQ(h.notices[0].title, "A password from your phone didn't arrive");
  EXPECT_EQ(h.notices[0].detail,
            "This computer was unpaired before it picked it up. Add the password for "
            "ACME.wd1.myworkdayjobs.com again.");
  EXPECT_EQ(h.notices[0].portal_host, std::nullopt);
  EXPECT_EQ(h.notices[1].kind, NoticeKind::LockboxSaved);
  EXPECT_EQ(h.notices[1].severity, NoticeSeverity::Info);
  EXPECT_EQ(h.notices[1].title, "2 passwords from your phone saved");
  EXPECT_EQ(h.notices[1].detail, kHostA + ", " + kHostB);
  EXPECT_EQ(h.notices[1].portal_host, std::nullopt);

  // One acknowledgement of both boxes and both notices.
  const Json ack = ack_body();
  EXPECT_EQ(ack.at("results"),
            Json::parse(R"([{"box_id":"7d444840-9dc0-11d1-b245-5ffdce74fa01","outcome":"stored"},
                                               {"box_id":"7d444840-9dc0-11d1-b245-5ffdce74fa02","outcome":"stored"}])"));
  EXPECT_EQ(ack.at("notices_seen"), Json::array({"n-1", "n-2"}));
  // The length of a UUID in text form: 32 hex digits and 4 hyphens. The value is made anew, so its
  // length is what can be checked.
  EXPECT_EQ(ack.at("idempotency_key").get<std::string>().size(), 36u);

  // One requeue per site, in row order, each with its own key.
  EXPECT_EQ(requeued_hosts(), (std::vector<std::string>{kHostA, kHostB}));
  EXPECT_EQ(h.ended, 1);
  // peek() gives end-of-file if the file is missing, so this checks both that it exists and that
  // it starts as a JSON object.
  EXPECT_EQ(std::ifstream(dir_.path() / "lockbox_prev.json").peek(), '{');

  // Delivered again after a lost acknowledgement: "stored" again without a second save.
  backend_.clear_log();
  // Marks the place in the keyring's log before the second pull, so that the writes of the first
  // one are not counted below.
  const auto writes = store_->calls();
  auto again = host();
  pull_lockbox(again);
  EXPECT_EQ(ack_body().at("results")[0].at("outcome"), "stored");
  std::size_t sets = 0;
  const auto log = store_->call_log();
  // The comparison adds 1 for a write and 0 for another operation. Reads are allowed, since the
  // second delivery may look at what is saved.
  for (std::size_t i = writes; i < log.size(); ++i) sets += log[i].operation == "set";
  EXPECT_EQ(sets, 0u);
}

TEST_F(LockboxPull, NothingToDoMeansNoKeyReadNoNoticesNoAcknowledgement) {
  answer_pull({});
  auto h = host();
  // Taken after SetUp has stored the lock key, so the comparison covers the pull's own use of the
  // keyring and nothing else.
  const auto calls = store_->calls();
  lockbox_pull_task(h);
  EXPECT_EQ(store_->calls(), calls);
  EXPECT_TRUE(h.notices.empty());
  EXPECT_EQ(backend_.count(kAck), 0u);
  EXPECT_EQ(h.ended, 1);
}

TEST_F(LockboxPull, OnlyNoticesAreAcknowledgedWithEmptyResults) {
  answer_pull({}, Json::array({{{"box_id", "n-1"}, {"host", kHostA}, {"reason", "expired"}}}));
  auto h = host();
  pull_lockbox(h);
  ASSERT_EQ(h.notices.size(), 1u);
  EXPECT_EQ(h.notices[0].title, "A password from your phone expired");
  EXPECT_EQ(h.notices[0].detail,
            "It waited 7 days for this computer. Add the password for " + kHostA + " again.");
  EXPECT_EQ(h.notices[0].portal_host, kHostA);
  // The list is sent empty rather than left out, because there were notices to acknowledge but no
  // boxes.
  EXPECT_EQ(ack_body().at("results"), Json::array());
  EXPECT_EQ(ack_body().at("notices_seen"), Json::array({"n-1"}));
  EXPECT_EQ(backend_.count(kRequeue), 0u);
}

TEST_F(LockboxPull, AKeychainThatFailsEndsThePullUnacknowledged) {
  answer_pull({box(1, kHostA)});
  // Set after SetUp, which needs a working keyring to store the lock key. The failure therefore
  // first meets the pull itself.
  store_->fail_with(keychain::KeychainError{keychain::KeychainError::Kind::Failed, "denied"});
  auto h = host();
  lockbox_pull_task(h);
  store_->fail_with(std::nullopt);
  // Shows that the answer was fetched, so the missing acknowledgement comes from the keyring
  // failure and not from a pull that never started.
  EXPECT_EQ(backend_.count(kPull), 1u);
  EXPECT_EQ(backend_.count(kAck), 0u);
  EXPECT_TRUE(h.notices.empty());
  EXPECT_EQ(h.ended, 1);
}

TEST_F(LockboxPull, EveryBoxDeferredMeansNoAcknowledgement) {
  // A saved password whose previous copy cannot be kept: the box waits for a later pull.
  store_->put("com.ombrel.worker.portal", kHostA,
              R"({"username":"u","password":"p","iat":1,"source":"panel"})");
  // A folder under the file's name makes writing that file fail, whatever rights the test runs
  // with. The box must then be put off rather than replace a password with no copy kept.
  std::filesystem::create_directories(dir_.path() / "lockbox_prev.json");
  answer_pull({box(1, kHostA)});
  auto h = host();
  pull_lockbox(h);
  // A deferred box gets no outcome, and with nothing else to report there is no call. The log line
  // checked below is the trace it leaves.
  EXPECT_EQ(backend_.count(kAck), 0u);
  EXPECT_TRUE(h.notices.empty());
  EXPECT_TRUE(capture_.sink().contains("lockbox: box 7d444840-9dc0-11d1-b245-5ffdce74fa01 -> deferred"));
}

TEST_F(LockboxPull, WithoutALockKeyEveryBoxIsWrongKey) {
  // Takes away the key that SetUp stored. The boxes stay validly sealed, so what fails is the
  // opening on this side.
  store_->remove("com.ombrel.worker", "lockbox-key");
  answer_pull({box(1, kHostA), box(2, kHostA)});
  auto h = host();
  pull_lockbox(h);
  // Two boxes failed, but both belong to one site, so they share one notice that can still point
  // to that site. Both are acknowledged, so the second result is there to read below.
  ASSERT_EQ(h.notices.size(), 1u);
  EXPECT_EQ(h.notices[0].kind, NoticeKind::LockboxFailed);
  EXPECT_EQ(h.notices[0].title, "Couldn't open a password from your phone");
  EXPECT_EQ(h.notices[0].detail, "Add it again.");
  EXPECT_EQ(h.notices[0].portal_host, kHostA);
  EXPECT_EQ(ack_body().at("results")[1].at("outcome"), "wrong_key");
  EXPECT_EQ(backend_.count(kRequeue), 0u);
}

// Lets one call of the sequence fail at a time and checks how far the pull still goes. A failed
// pull call ends it before a requeue. A failed acknowledgement does not stop the requeue, because
// the password has been stored by then.
TEST_F(LockboxPull, CallFailures) {
  struct Case {
    std::string name;
    // Scripted answers for the three calls. An empty list means that the call is not the one under
    // test, and it gets a normal answer.
    std::vector<fakes::FakeReply> pull;
    std::vector<fakes::FakeReply> ack;
    std::vector<fakes::FakeReply> requeue;
    // The calls after which the host was asked to check its device token. In this table a refusal
    // of the pull leads to that, but a refusal of the acknowledgement just gives a warning.
    std::vector<std::string> rechecks;
    std::vector<std::string> warnings;
    std::size_t requeues;
  };
  const std::string invalid = R"({"error":{"code":"E_DEVICE_TOKEN_INVALID"}})";
  const Case cases[] = {
      {"the device token is refused", {{.status = 401, .body = invalid}}, {}, {}, {"worker-register"}, {}, 0},
      {"the pull fails", {{.status = 500, .body = "{}"}}, {}, {}, {}, {"lockbox pull failed: E_INTERNAL"}, 0},
      {"the pull answer does not read",
       {{.body = R"({"boxes":[{"box_id":1}]})"}},
       {},
       {},
       {},
       {"lockbox pull failed: E_INTERNAL"},
       0},
      {"the acknowledgement refuses the token",
       {},
       {{.status = 401, .body = invalid}},
       {},
       {},
       {"lockbox ack failed: E_DEVICE_TOKEN_INVALID"},
       1},
      {"the acknowledgement fails 6 times",
       {},
       {{.status = 503, .body = "{}"}},
       {},
       {},
       {"lockbox ack failed: E_INTERNAL"},
       1},
      {"the requeue fails",
       {},
       {},
       {{.status = 400, .body = R"({"error":{"code":"E_NOPE"}})"}},
       {},
       {"requeue_portal_parks failed: E_NOPE"},
       1},
  };
  for (const auto& c : cases) {
    // The backend and the log sink are shared by the rounds, so both are emptied. Counts and
    // warnings would otherwise include those of earlier cases.
    backend_.clear_log();
    capture_.sink().clear();
    answer_pull({box(1, kHostA)});
    // Comes after the normal answer has been set, so that a scripted failure takes its place.
    if (!c.pull.empty()) backend_.script(kPull, c.pull);
    backend_.script(kAck, c.ack.empty() ? std::vector<fakes::FakeReply>{{.body = "{}"}} : c.ack);
    backend_.script(kRequeue, c.requeue.empty() ? std::vector<fakes::FakeReply>{{.body = R"({"requeued":0})"}}
                                                : c.requeue);
    // Each round delivers a box with the same id. The saved password and the record of stored
    // boxes are removed so that the round starts like a first delivery and does not depend on the
    // one before.
    store_->remove("com.ombrel.worker.portal", kHostA);
    std::filesystem::remove(dir_.path() / "lockbox_stored.json");
    auto h = host();
    lockbox_pull_task(h);
    EXPECT_EQ(h.rechecks, c.rechecks) << c.name;
    for (const auto& warning : c.warnings)
      EXPECT_TRUE(capture_.sink().contains(warning)) << c.name << ": " << warning;
    EXPECT_EQ(backend_.count(kRequeue), c.requeues) << c.name;
    EXPECT_EQ(h.ended, 1) << c.name;
  }
}

// Boxes the pull decided on before an unpair, which reached their writes after it, store nothing and are not
// acknowledged: no password or row comes back after "forget the passwords", and a box of the ended pairing
// is not kept either when the passwords stay.
TEST_F(LockboxPull, ABoxThatWaitedOutAnUnpairIsNeitherStoredNorAcknowledged) {
  unpair_while_the_first_box_is_stored(false);
}

TEST_F(LockboxPull, ABoxThatWaitedOutAnUnpairDoesNotUndoForgettingThePasswords) {
  // Forgetting starts while the first box still holds its turn, so it runs with boxes on both
  // sides of it. The result must be the same as without it: no password and no index row.
  unpair_while_the_first_box_is_stored(true);
}

// The person removes a site's password after the pull began, before its boxes are opened: while the backend's
// answer is on its way, or while the lock key is read. The removal wins: that site's box is not stored (the
// backend hears not_asked), the other site's is.
TEST_F(LockboxPull, ASiteRemovedAfterThePullBeganStaysRemoved) {
  // The two points at which the removal is let in: before the answer has arrived, or after it but
  // before a box can be opened.
  enum class During { Fetch, KeyRead };
  int n = 0;
  for (const During during : {During::Fetch, During::KeyRead}) {
    // The first round uses boxes 2 and 3, the second 4 and 5. New ids keep the second round from
    // being taken for a repeated delivery of the first.
    n += 2;
    SCOPED_TRACE(during == During::Fetch ? "removed during the fetch" : "removed during the key read");
    backend_.clear_log();
    // Puts the saved password back, since the round before removed it. The removal needs something
    // to delete.
    store_->put(kPortalService, kHostA, R"({"username":"u","password":"p","iat":1,"source":"panel"})");
    const std::string body = pull_body({box(n, kHostA, "phone-password"), box(n + 1, kHostB)});
    std::shared_ptr<HeldAnswer> held;
    if (during == During::Fetch) {
      held = hold_pull_answer(body);
    } else {
      backend_.reply(kPull, {.body = body});
      // The lock key is read after the answer has come in, so hanging here stops the pull with
      // sealed boxes in hand.
      store_->hang("get", keychain::kLockKeyAccount);
    }
    auto h = host();
    auto pulling = std::async(std::launch::async, [&] { lockbox_pull_task(h); });
    const ReleaseOnExit release{*store_};
    if (during == During::Fetch) {
      held->arrived.get_future().wait();
    } else {
      ASSERT_TRUE(store_->wait_for_blocked(1));
    }

    // Stamped with the current time, while the boxes carry one 30 seconds earlier. The box for
    // this site therefore counts as sealed before the removal.
    remove_site(env_, kHostA, env_.unix_now());
    if (during == During::Fetch) held->go.set_value();
    // Needed for the round that hangs in the keyring. In the other round nothing is held there.
    store_->release();
    pulling.get();

    EXPECT_FALSE(store_->value(kPortalService, kHostA)) << "the removed password came back";
    EXPECT_TRUE(store_->value(kPortalService, kHostB));
    const Json results = ack_body().at("results");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].at("outcome"), "not_asked");
    EXPECT_EQ(results[1].at("outcome"), "stored");
    // A site whose box was turned down is not requeued, since there is no new password to try.
    EXPECT_EQ(requeued_hosts(), (std::vector<std::string>{kHostB}));
  }
}

// The person removes a site's password while the pull's answer is on its way, and types a new one on the
// phone. The acknowledgement is lost, so the backend serves both boxes again: the box sealed before the
// removal is never stored, the one sealed after it is, and stays.
TEST_F(LockboxPull, ABoxSealedBeforeARemovalStaysOutWhenItsAcknowledgementIsLost) {
  const std::int64_t removed_at = env_.unix_now();
  const Json before = box(1, kHostA, "from-the-phone");
  Json after = box(2, kHostA, "typed-anew");
  // Sealed 5 seconds after the removal, while the other box keeps its default of 30 seconds before
  // the current time. Both are for the same site, so the sealing time is what tells them apart.
  after["iat"] = removed_at + 5;
  const auto held = hold_pull_answer(pull_body({before, after}));
  // The pull stores its boxes and tries to report them, but the report fails. This is what makes
  // the backend serve the same boxes a second time.
  backend_.reply(kAck, {.status = 503, .body = "{}"});
  auto h = host();
  auto pulling = std::async(std::launch::async, [&] { lockbox_pull_task(h); });
  held->arrived.get_future().wait();
  remove_site(env_, kHostA, removed_at);
  held->go.set_value();
  pulling.get();
  EXPECT_TRUE(capture_.sink().contains("lockbox ack failed: E_INTERNAL"));

  // The first round checks the pull that has already run above. The second one pulls again and
  // expects exactly the same result.
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "served again after the lost acknowledgement" : "the pull the removal ran in");
    if (again) {
      // Also clears the failed acknowledgement, so that outcomes() reads the one from this pull.
      backend_.clear_log();
      backend_.reply(kAck, {.body = R"({"closed":2})"});
      // A new host on the same environment. The handler still holds the same two boxes and answers
      // at once, as its single wait has been used up.
      auto next = host();
      pull_lockbox(next);
    }
    const auto saved = store_->value(kPortalService, kHostA);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->find("from-the-phone"), std::string::npos) << "the removed password came back";
    EXPECT_NE(saved->find("typed-anew"), std::string::npos);
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"not_asked", "stored"}));
  }
}

// A removal outlives the program: after a restart (nothing in memory, the same data folder) a box sealed
// before it is still not stored, and one sealed after it is.
TEST_F(LockboxPull, ABoxSealedBeforeARemovalStaysOutAfterARestart) {
  const std::int64_t removed_at = env_.unix_now();
  store_->put(kPortalService, kHostA, R"({"username":"u","password":"p","iat":1,"source":"panel"})");
  remove_site(env_, kHostA, removed_at);

  // New locks and a new environment over the same folder and keyring. What the pull knows about
  // the removal must therefore come from the folder.
  portal::PortalLocks restarted_locks;
  const portal::PortalEnv restarted{dir_.path(), *keychain_, clock_, restarted_locks};
  Json after = box(3, kHostA, "typed-anew");
  // One second after the removal is enough to count as typed anew.
  after["iat"] = removed_at + 1;
  answer_pull({box(1, kHostA, "from-the-phone"), box(2, kHostB), after});
  // Built on the restarted environment, not through host(), which would use the one that recorded
  // the removal.
  FakePullHost h(client(), restarted);
  pull_lockbox(h);
  // The same site is refused for the first box and accepted for the third, so a removal holds back
  // older boxes and does not block the site for good.
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"not_asked", "stored", "stored"}));
  const auto saved = store_->value(kPortalService, kHostA);
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("typed-anew"), std::string::npos);
  EXPECT_TRUE(store_->value(kPortalService, kHostB)) << "another site's box is not held back";
}

TEST_F(LockboxPull, WithoutPairingNothingIsSent) {
  auto h = host();
  // This host still has a device token but no account id, while the second one below has both ids
  // but no token. Either gap must stop the pull before its first call.
  h.account_id.reset();
  lockbox_pull_task(h);
  auto unpaired = FakePullHost(client(std::nullopt), env_);
  lockbox_pull_task(unpaired);
  EXPECT_EQ(backend_.count(kPull), 0u);
  EXPECT_EQ(h.ended + unpaired.ended, 2);
  // Called directly to show that the requeue has its own check for a token. The total below covers
  // this call and both pulls.
  requeue_portal_parks(client(std::nullopt), kHostA);
  EXPECT_EQ(backend_.total_requests(), 0u);
}

TEST(PullNotices, OneOfEachKindPerPull) {
  // Numbers the boxes and sets the two facts that decide the wording: whether a site is known and
  // whether a saved password was replaced.
  auto row = [](int n, LockboxOutcome outcome, std::optional<std::string> host, bool replaced = false) {
    return OpenedBox{fmt::format("box-{}", n), outcome, std::move(host), replaced};
  };
  struct Case {
    std::string name;
    std::vector<OpenedBox> rows;
    std::vector<std::tuple<NoticeKind, std::string, std::optional<std::string>>>
        expected;  // kind, title, host
  };
  // A notice carries a site when its rows name just one between them. Rows without a site do not
  // count against it: an undecryptable box next to a failure on one site still points to that
  // site. With two sites it carries none. The last case lists its rows as failed, saved, replaced,
  // and expects the notices in the opposite order, so the order of the rows must not decide it.
  const Case cases[] = {
      {"one saved",
       {row(1, LockboxOutcome::Stored, kHostA)},
       {{NoticeKind::LockboxSaved, "Password from your phone saved for " + kHostA, kHostA}}},
      {"two saved for one site",
       {row(1, LockboxOutcome::Stored, kHostA), row(2, LockboxOutcome::Stored, kHostA)},
       {{NoticeKind::LockboxSaved, "2 passwords from your phone saved", kHostA}}},
      {"a replacement only",
       {row(1, LockboxOutcome::Stored, kHostA, true)},
       {{NoticeKind::LockboxSaved, "Your phone or the web replaced the saved password for " + kHostA + ".",
         kHostA}}},
      {"superseded alone", {row(1, LockboxOutcome::Superseded, kHostA)}, {}},
      {"superseded and not asked",
       {row(1, LockboxOutcome::Superseded, kHostA), row(2, LockboxOutcome::NotAsked, kHostB)},
       {{NoticeKind::LockboxFailed, "Couldn't open a password from your phone", kHostB}}},
      {"failures on two sites and one without a site",
       {row(1, LockboxOutcome::StoreFailed, kHostA), row(2, LockboxOutcome::NotAsked, kHostB),
        row(3, LockboxOutcome::Malformed, std::nullopt)},
       {{NoticeKind::LockboxFailed, "Couldn't open a password from your phone", std::nullopt}}},
      {"a failure without a site and one with",
       {row(1, LockboxOutcome::Undecryptable, std::nullopt), row(2, LockboxOutcome::StoreFailed, kHostA)},
       {{NoticeKind::LockboxFailed, "Couldn't open a password from your phone", kHostA}}},
      {"replacement, saved and failed in that order",
       {row(1, LockboxOutcome::Expired, std::nullopt), row(2, LockboxOutcome::Stored, kHostB),
        row(3, LockboxOutcome::Stored, kHostA, true)},
       {{NoticeKind::LockboxSaved, "Your phone or the web replaced the saved password for " + kHostA + ".",
         kHostA},
        {NoticeKind::LockboxSaved, "Password from your phone saved for " + kHostB, kHostB},
        {NoticeKind::LockboxFailed, "Couldn't open a password from your phone", std::nullopt}}},
  };
  for (const auto& c : cases) {
    // The first argument is empty, so the drafts come from the opened boxes alone and not from
    // notices of the backend.
    const auto drafts = pull_notices({}, c.rows);
    // Stops at a wrong count, because the loop below reads the expected entry at the same index.
    ASSERT_EQ(drafts.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < drafts.size(); ++i) {
      EXPECT_EQ(drafts[i].kind, std::get<0>(c.expected[i])) << c.name;
      EXPECT_EQ(drafts[i].title, std::get<1>(c.expected[i])) << c.name;
      EXPECT_EQ(drafts[i].portal_host, std::get<2>(c.expected[i])) << c.name;
      EXPECT_FALSE(drafts[i].link.has_value()) << c.name;
      // Each site the texts give is among the names the page sets apart.
      const std::string texts = drafts[i].title + " " + drafts[i].detail.value_or("");
      for (const std::string& host : {kHostA, kHostB}) {
        const bool named = std::ranges::find(drafts[i].names, host) != drafts[i].names.end();
        // Tests both directions: a site in the text must be in the names, and a site in the names
        // must be in the text. A title with a bare count therefore needs the sites from its
        // detail.
        EXPECT_EQ(named, texts.find(host) != std::string::npos) << c.name << ": " << host;
      }
    }
  }
}

}  // namespace
}  // namespace ombrel::lockbox
