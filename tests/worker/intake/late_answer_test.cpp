// An answer that comes after its pairing ended: the backend (or the keychain) holds it while the person
// unpairs this computer and another account pairs it at once. Whichever task or command asked, and at
// whichever of its steps the answer was held, nothing of the answer reaches the next pairing (its state,
// its files, its keychain, its notices, its panel rows, its settings), and nothing more of the old
// pairing's work is sent, with either pairing's token. The next pairing gets a new token, or the same one
// again: pairings are not told apart by their tokens.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>

#include "api/backend_paths.hpp"
#include "config/map_file.hpp"
#include "core/encoding/hex.hpp"
#include "core/files/files.hpp"
#include "crashlog/crash_marker.hpp"
#include "lockbox/key_store.hpp"
#include "lockbox/paired_key_host.hpp"
#include "lockbox/paired_pull_host.hpp"
#include "lockbox/sealer.hpp"
#include "support/held_route.hpp"
#include "support/wait.hpp"
#include "worker/diagnostics/crash_reports.hpp"
#include "worker/intake/account_settings.hpp"
#include "worker/intake/ack.hpp"
#include "worker/intake/heartbeat.hpp"
#include "worker/intake/needs_you_refresh.hpp"
#include "worker/intake/token_recheck.hpp"
#include "worker/pairing/unpair.hpp"
#include "worker/resumes/add_resume.hpp"
#include "worker/resumes/remove_resume.hpp"
#include "worker/resumes/requeue_sweep.hpp"
#include "worker/resumes/resume_fixture.hpp"
#include "worker/resumes/transfers.hpp"
#include "worker/resumes/workshop.hpp"

namespace ombrel::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kNextToken = "dt_next_pairing";
const std::string kStatePath = api::edge_path(api::kQueueStateFunction);
const std::string kRefillPath = api::edge_path(api::kHoldRefillFunction);
const std::string kAckPath = api::edge_path(api::kQueueFunction);
const std::string kAddPath = api::edge_path(api::kResumeFunction);
const std::string kRetirePath = api::edge_path(api::kResumeRetireFunction);
const std::string kUploadUrlPath = api::edge_path(api::kResumeUploadUrlFunction);
const std::string kDownloadUrlPath = api::edge_path(api::kResumeDownloadUrlFunction);
const std::string kWorkshopFilePath = api::edge_path(api::kResumeWorkshopFileFunction);
const std::string kCrashPath = api::edge_path(api::kCrashReportFunction);
const std::string kRenderedRoute = "/storage/v1/object/sign/workshop/w1.docx";
const std::string kRenderedUrl = "https://elsewhere.example/storage/v1/object/sign/workshop/w1.docx";
const std::string kUploadConfirmPath = api::edge_path(api::kResumeUploadConfirmFunction);
const std::string kDownloadConfirmPath = api::edge_path(api::kResumeDownloadConfirmFunction);
const std::string kStoredUpRoute = "/storage/v1/object/upload/sign/resumes/up.pdf";
const std::string kStoredDownRoute = "/storage/v1/object/sign/resumes/kept.pdf";
const std::string kKeyUploadPath = api::edge_path(api::kLockboxKeyFunction);
const std::string kKeptBytes = "%PDF kept on the account";
const std::string kLockboxPullPath = api::edge_path(api::kLockboxPullFunction);
const std::string kLockboxAckPath = api::edge_path(api::kLockboxAckFunction);
const std::string kPortalRequeuePath = api::edge_path(api::kRequeuePortalParksFunction);
const std::string kMintPath = api::edge_path(api::kMintSessionFunction);
const std::string kLockDevice = "0b8f2f8e-0d3c-4c1e-9a51-3f0f6f1f2a10";
const std::string kLockAccount = "5a1e7c44-93f2-4b0e-8d6a-2c4b9e0f7d31";
const std::string kSite = "a.wd1.myworkdayjobs.com";
const fakes::FakeReply kUnavailable{.status = 503, .body = "{}"};

const std::string kRefused = R"({"error":{"code":"E_REFUSED"}})";
const std::string kOldRows =
    R"([{"pick_id":"p-old","company":"Old Co","title":"Engineer","url":"https://jobs.example/1",)"
    R"("ats":"greenhouse","park_reason":"needs_answer"}])";
const std::string kRefillAnswer =
    R"({"hold_id":"h-old","expires_at":"2025-01-01T00:20:00Z","server_now":"2025-01-01T00:00:00Z",)"
    R"("refill_count":1,"pull_item":{"pick_id":"p-old","job":{"company":"Old Co","title":"Engineer",)"
    R"("url":"https://jobs.example/1","ats":"greenhouse"}}})";

// What an answer could leave in the worker state. The in-flight marks a task clears however its pairing
// went are not in it.
Json what_answers_touch(const WorkerState& s) {
  Json out;
  out["paused"] = s.run.paused;
  out["auto_mode"] = s.run.auto_mode;
  out["offline"] = s.run.offline;
  out["last_error"] = s.run.last_error_code.value_or("");
  out["outage"] = s.intake.outage_since.has_value();
  out["hiccup"] = s.intake.server_hiccup_since.has_value();
  out["recheck"] = s.intake.token_recheck_since.has_value();
  out["quiet_hours"] = s.intake.quiet_hours.has_value();
  out["hold_windows"] = s.intake.ats_hold_windows.size();
  out["first_pull"] = s.intake.first_pull_done;
  for (const auto& entry : s.jobs.queue) out["queue"].push_back({entry.pick.pick_id, entry.acked});
  for (const auto& refill : s.jobs.refills) out["refills"].push_back(refill.hold_id);
  for (const auto& [pick_id, held] : s.jobs.held) out["held"].push_back(pick_id);
  for (const auto& notice : s.notices)
    out["notices"].push_back({notice.title, notice.read, notice.resolved_at.has_value()});
  for (const auto& row : s.needs.rows) out["needs_you"].push_back(row.pick_id);
  out["needs_you_stale"] = s.needs.stale;
  out["needs_you_loading"] = s.needs.loading;
  out["tab"] = static_cast<int>(s.panel.active_tab);
  out["handoff_asked"] = s.handoff.asked_at.has_value();
  for (const auto& row : s.resumes.kit) out["kit"].push_back({row.id, row.sha256});
  out["kit_error"] = s.resumes.kit_error.value_or("");
  out["resume_needed"] = s.resumes.needed;
  for (const auto& id : s.resumes.failed_uploads) out["failed_uploads"].push_back(id);
  for (const auto& [id, sha] : s.resumes.failed_downloads) out["failed_downloads"].push_back(id);
  for (const auto& id : s.resumes.parks_requeued) out["parks_requeued"].push_back(id);
  out["pace"] = s.config.pace_per_hour;
  out["lock_key_device"] = s.config.lockbox_key_device_id.value_or("");
  return out;
}

// Every item of the application's keychain services with its value.
std::map<std::string, std::string> keychain_items(fakes::FakeKeychainStore& store) {
  std::map<std::string, std::string> items;
  for (const std::string& service :
       {std::string(testing::kAppId), std::string(testing::kAppId) + ".portal"}) {
    for (const auto& account : store.accounts(service).value_or(std::vector<std::string>{}))
      items[service + "/" + account] = store.value(service, account).value_or("?");
  }
  return items;
}

// Every file of the data folder with its bytes.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    files[fs::relative(entry.path(), dir).string()] = core::read_file(entry.path()).value_or("?");
  }
  return files;
}

class LateAnswer;

// The step of the task whose answer waits until the next pairing is in place.
class Hold {
 public:
  virtual ~Hold() = default;
  // Whether the task reached the step within the deadline.
  virtual bool arrived() = 0;
  virtual void let_go() = 0;
};

// The first answer of a backend route.
class RouteHold final : public Hold {
 public:
  RouteHold(fakes::FakeBackend& backend, const std::string& path, fakes::FakeReply answer)
      : route_(backend, path, std::move(answer)) {}
  bool arrived() override { return route_.arrived(); }
  void let_go() override { route_.let_go(); }

 private:
  ombrel::testing::HeldRoute route_;
};

// Every keychain call of one operation on one item of the application's service.
class KeychainHold final : public Hold {
 public:
  KeychainHold(fakes::FakeKeychainStore& store, std::string_view operation, std::string_view account)
      : store_(store) {
    store_.hang(operation, account);
  }
  ~KeychainHold() override { store_.release(); }
  bool arrived() override { return store_.wait_for_blocked(1, std::chrono::seconds(20)); }
  void let_go() override { store_.release(); }

 private:
  fakes::FakeKeychainStore& store_;
};

using MakeHold = std::function<std::unique_ptr<Hold>(LateAnswer&)>;

struct Case {
  std::string name;
  // The route whose first answer waits until the next pairing is in place, and that answer; or, when
  // `hold` is given, the step it holds.
  std::string held;
  fakes::FakeReply answer;
  // The task or command, run to its end; it begins under the old pairing.
  std::function<void(LateAnswer&)> run;
  // What the state and the backend hold before it begins.
  std::function<void(LateAnswer&)> prepare = [](LateAnswer&) {};
  // What the next pairing has by the time the answer comes.
  std::function<void(LateAnswer&)> next_pairing = [](LateAnswer&) {};
  MakeHold hold = nullptr;
};

// The next pairing's device token: a new one, or the ended pairing's own handed out again.
struct NextToken {
  std::string name;
  std::string token;
};

// A failing case names itself, not its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
void PrintTo(const NextToken& next, std::ostream* out) { *out << next.name; }

QueuedPick queued(std::string pick_id, core::MonoTime pulled_at, bool acked) {
  records::PullPick pick;
  pick.pick_id = std::move(pick_id);
  pick.job = {"New Co", "Engineer", "https://jobs.example/2", "greenhouse"};
  return QueuedPick{std::move(pick), pulled_at, acked};
}

class LateAnswer : public testing::ResumeFixture,
                   public ::testing::WithParamInterface<std::tuple<Case, NextToken>> {
 public:
  // The person unpairs this computer, and another account pairs it at once.
  void unpair_and_pair_again(const std::string& next_token) {
    std::optional<UnpairEnding> ending;
    {
      auto s = state();
      ending.emplace(unpair(*s, true));
    }
    std::move(*ending).finish({*state_});
    auto s = state();
    begin_pairing(*s, next_token);
    s->run.stage = WorkStage::Idle;
  }

  // The lock key of this device, which is not in the keychain yet; its upload is answered.
  void device_without_lock_key() {
    state()->config.device_id = "device-ended";
    backend_.reply(kKeyUploadPath, {.body = R"({"key_id":"k-ended"})"});
  }
  void lock_key_task() {
    lockbox::PairedLockKeyHost host(work(), *keychain_);
    lockbox::lock_key_task(host);
  }
  static void next_device(LateAnswer& t) { t.state()->config.device_id = "device-next"; }

  // A kit row kept on the account and not on this computer, its signed link and its confirmation.
  static records::ResumeRendition kept_row() { return kit_row("r-kept", sha_of(kKeptBytes)); }
  void kept_row_with_link() {
    const auto row = kept_row();
    backend_.reply(
        kDownloadUrlPath,
        {.body = Json{{"id", row.id},
                      {"download_url", "https://elsewhere.example" + kStoredDownRoute + "?token=d"},
                      {"sha256", row.sha256},
                      {"format", "pdf"},
                      {"name", "kept.pdf"},
                      {"size_bytes", kKeptBytes.size()}}
                     .dump()});
    backend_.reply(kDownloadConfirmPath, {.body = "{}"});
    auto s = state();
    s->resumes.kit = {row};
    s->resumes.transfers.insert(row.id);
  }

  // A file of this computer to upload, whose signed link and confirmation the backend hands out.
  void upload_with_link() {
    put_file("up.pdf", "%PDF up");
    backend_.reply(kUploadUrlPath,
                   {.body = Json{{"id", "r-up"},
                                 {"upload_url", "https://elsewhere.example" + kStoredUpRoute + "?token=u"},
                                 {"path", "resumes/up.pdf"}}
                                .dump()});
    backend_.reply(kUploadConfirmPath, {.body = R"({"ok":true,"uploaded_at":"2026-12-14T10:00:00Z"})"});
    state()->resumes.transfers.insert("r-up");
  }

  // The workshop file the account rendered, with the rendition it is added as.
  void workshop_with_rendering() {
    backend_.reply(kWorkshopFilePath,
                   {.body = Json{{"download_url_docx", kRenderedUrl}, {"name", "Rewritten CV.docx"}}.dump()});
    backend_.reply(kAddPath, {.body = R"({"id":"r-new","name":"Rewritten CV.docx","version":1,)"
                                      R"("sha256":"x","format":"docx"})"});
    state()->resumes.workshop_in_flight.insert("w1");
  }

  // A hold the server reports expired, whose refill state the backend hands out.
  void refill_answered() { backend_.reply(kRefillPath, {.body = kRefillAnswer}); }

  // A kit row whose file is on this computer, and a needs-you row parked for a missing résumé.
  void resume_and_missing_park() {
    auto rendition = put_chosen_resume("r1", "cv.pdf", "%PDF-1.4 résumé");
    auto s = state();
    s->resumes.kit = {rendition};
    s->needs.rows = {row("p-parked", "resume_missing")};
  }

  // This computer's lock key, and one box for a site whose password was asked for, sealed to it, waiting
  // in the pull; its acknowledgement and the site's requeue are answered.
  void lockbox_box_waiting() {
    auto key = lockbox::derive_key_pair().value();
    key.device_id = kLockDevice;
    ASSERT_TRUE(lockbox::store_lock_key(*keychain_, key));
    {
      auto s = state();
      s->config.device_id = kLockDevice;
      s->config.account_id = kLockAccount;
    }
    ASSERT_TRUE(config::update_number_map(data_dir(), config::kLockboxWallsFile,
                                          [](config::NumberMap& map) { map[kSite] = 1; }));
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count();
    const Json box{{"box_id", "7d444840-9dc0-11d1-b245-5ffdce74fa01"},
                   {"device_id", kLockDevice},
                   {"host", kSite},
                   {"iat", now - 30},
                   {"exp", now + 3600},
                   {"payload", {{"u", "ada"}, {"p", "s3cret-password"}}}};
    const Json sealed = lockbox::testing::seal_json(
        {{"public_key", core::hex_lower(key.public_key)}, {"account_id", kLockAccount}, {"boxes", {box}}});
    backend_.reply(kLockboxPullPath, {.body = Json{{"boxes", sealed}, {"notices", Json::array()}}.dump()});
    backend_.reply(kLockboxAckPath, {.body = R"({"closed":1})"});
    backend_.reply(kPortalRequeuePath, {.body = R"({"requeued":[]})"});
  }
  void lockbox_pull() {
    portal::PortalLocks locks;
    lockbox::PairedLockboxPullHost host(work(), portal::PortalEnv{data_dir(), *keychain_, clock_, locks});
    lockbox::lockbox_pull_task(host);
  }

  std::filesystem::path data_dir() const { return scratch_.path(); }

  using ResumeFixture::backend_;
  using ResumeFixture::clock_;
  using ResumeFixture::host_;
  using ResumeFixture::keychain_;
  using ResumeFixture::state;
  using ResumeFixture::state_;
  using ResumeFixture::store_;
  using ResumeFixture::work;
};

TEST_P(LateAnswer, NothingOfItReachesTheNextPairing) {
  const auto& [c, next] = GetParam();
  c.prepare(*this);

  // Declared before the task: a case that stops early lets the answer go, then waits for the task.
  std::future<void> running;
  const std::unique_ptr<Hold> held =
      c.hold ? c.hold(*this) : std::make_unique<RouteHold>(backend_, c.held, c.answer);
  running = std::async(std::launch::async, [&] { c.run(*this); });
  ASSERT_TRUE(held->arrived()) << "the step was never reached";
  unpair_and_pair_again(next.token);
  if (c.next_pairing) c.next_pairing(*this);
  const Json before = what_answers_touch(*state());
  const auto files_before = files_in(data_dir());
  const auto keychain_before = keychain_items(*store_);
  backend_.clear_log();

  held->let_go();
  running.get();

  EXPECT_EQ(what_answers_touch(*state()), before);
  EXPECT_EQ(files_in(data_dir()), files_before);
  EXPECT_EQ(keychain_items(*store_), keychain_before);
  EXPECT_EQ(state()->api.device_token(), next.token);
  // Nothing at all: the revoke of the ended pairing's token is the give-back task's, which does not run here.
  EXPECT_TRUE(backend_.requests().empty())
      << "sent after its pairing ended: " << backend_.requests().front().path;
}

std::vector<Case> cases() {
  return {
      {"heartbeat that asks for a hold to be refilled",
       testing::kHeartbeatPath,
       {.body = R"({"commands":[{"type":"refill_hold","pick_id":"p-old","hold_id":"h-old"}]})"},
       [](LateAnswer& t) { heartbeat_cycle(t.work()); },
       [](LateAnswer& t) { t.refill_answered(); }},
      {"heartbeat that pauses the worker",
       testing::kHeartbeatPath,
       {.body = R"({"commands":[{"type":"set_paused","paused":true}]})"},
       [](LateAnswer& t) { heartbeat_cycle(t.work()); }},
      {"heartbeat that got no answer",
       testing::kHeartbeatPath,
       {.drop = true},
       [](LateAnswer& t) { heartbeat_cycle(t.work()); }},
      {"heartbeat whose token was refused",
       testing::kHeartbeatPath,
       {.status = 401, .body = testing::kTokenRejected},
       [](LateAnswer& t) { heartbeat_cycle(t.work()); }},
      {"account settings",
       kStatePath,
       {.body = R"({"paused":true,"auto_mode":true,"pace_profile":"slow",)"
                R"("quiet_hours":{"start":"22:00","end":"07:00","timezone":"UTC"},)"
                R"("ats_hold_windows":{"workday":{"window_seconds":600}},)"
                R"("expired_holds":[{"hold_id":"h-old","pick_id":"p-old"}]})"},
       [](LateAnswer& t) { pull_config(*t.state_); },
       [](LateAnswer& t) { t.refill_answered(); }},
      // The call's own retries, as much as the tries after it, are the ended pairing's.
      {"first settings pull that failed", kStatePath, kUnavailable,
       [](LateAnswer& t) { EXPECT_TRUE(pull_config_once(t.work())); }},
      {"account settings whose first pull failed", kStatePath, kUnavailable,
       [](LateAnswer& t) { pull_config(*t.state_); }},
      {"expired-hold recovery",
       kRefillPath,
       {.body = kRefillAnswer},
       [](LateAnswer& t) {
         recover_expired_hold(t.work(), {"h-old", "p-old", 0});
       }},
      {"expired-hold recovery whose refill failed", kRefillPath, kUnavailable,
       [](LateAnswer& t) {
         recover_expired_hold(t.work(), {"h-old", "p-old", 0});
       }},
      {"needs-you list",
       testing::kNeedsYouPath,
       {.body = kOldRows},
       [](LateAnswer& t) { refresh_needs_you(*t.state_); }},
      {"needs-you list that got no answer",
       testing::kNeedsYouPath,
       {.drop = true},
       [](LateAnswer& t) { refresh_needs_you(*t.state_); }},
      {"resume-park requeue",
       testing::kRequeuePath,
       {.body = R"({"requeued":["p-parked"]})"},
       [](LateAnswer& t) { requeue_resume_parks(t.work(), refresh_needs_you_list); },
       [](LateAnswer& t) {
         t.resume_and_missing_park();
         t.backend_.reply(testing::kNeedsYouPath, {.body = kOldRows});
       }},
      {"needs-you list whose session was refused",
       testing::kNeedsYouPath,
       {.status = 401, .body = R"({"message":"JWT expired"})"},
       [](LateAnswer& t) { refresh_needs_you(*t.state_); },
       [](LateAnswer& t) {
         t.backend_.reply(kMintPath, {.body = R"({"access_token":"at_new",)"
                                              R"("refresh_token":"rt_new","expires_at":4102444800})"});
       }},
      {"resume-park requeue that failed", testing::kRequeuePath, kUnavailable,
       [](LateAnswer& t) { requeue_resume_parks(t.work(), refresh_needs_you_list); },
       [](LateAnswer& t) { t.resume_and_missing_park(); }},
      {"lockbox pull that failed", kLockboxPullPath, kUnavailable, [](LateAnswer& t) { t.lockbox_pull(); },
       [](LateAnswer& t) { t.lockbox_box_waiting(); }},
      {"lockbox acknowledgement that failed", kLockboxAckPath, kUnavailable,
       [](LateAnswer& t) { t.lockbox_pull(); }, [](LateAnswer& t) { t.lockbox_box_waiting(); }},
      {"lockbox requeue of the site's parks that failed", kPortalRequeuePath, kUnavailable,
       [](LateAnswer& t) { t.lockbox_pull(); }, [](LateAnswer& t) { t.lockbox_box_waiting(); }},
      {"token re-check",
       testing::kHeartbeatPath,
       {.status = 401, .body = testing::kTokenRejected},
       [](LateAnswer& t) { reverify_device_token(t.work(), "worker-queue"); }},
      {"ack",
       kAckPath,
       {.body = R"({"acked":["p-same"],"unknown":["p-gone"],"server_now":"2025-01-01T00:00:00Z"})"},
       [](LateAnswer& t) {
         std::jthread acking([&](const std::stop_token& stop) { ack_task(*t.state_, stop); });
         // Its first pass waits two seconds; the next one is parked once the answer went through.
         ASSERT_TRUE(t.clock_.wait_for_parked(1));
         t.clock_.advance(kAckPass);
         ASSERT_TRUE(ombrel::testing::eventually([&] { return t.backend_.count(kAckPath) == 1; }));
         ASSERT_TRUE(t.clock_.wait_for_parked(1, 20s));
       },
       [](LateAnswer& t) {
         auto s = t.state();
         for (const char* id : {"p-same", "p-gone"})
           s->jobs.queue.push_back(queued(id, t.clock_.now() - 90s, false));
       },
       [](LateAnswer& t) {
         // Picks of the same ids in the next pairing's queue, acknowledged for it already.
         auto s = t.state();
         for (const char* id : {"p-same", "p-gone"})
           s->jobs.queue.push_back(queued(id, t.clock_.now(), true));
       }},
      {"resume upload",
       kUploadUrlPath,
       {.status = 400, .body = kRefused},
       [](LateAnswer& t) {
         ombrel::testing::write_text(t.data_dir() / "resumes" / "up.pdf", "%PDF up");
         save_resume_task(t.work(), {"r-up", t.data_dir() / "resumes" / "up.pdf", "pdf"});
       },
       [](LateAnswer& t) { t.state()->resumes.transfers.insert("r-up"); }},
      {"resume download",
       kDownloadUrlPath,
       {.status = 404, .body = R"({"error":{"code":"E_RENDITION_NOT_FOUND"}})"},
       [](LateAnswer& t) {
         records::ResumeRendition row;
         row.id = "r-kept";
         row.sha256 = std::string(64, 'a');
         sync_resume_task(t.host_, t.work(), row);
       },
       [](LateAnswer& t) {
         records::ResumeRendition row;
         row.id = "r-kept";
         row.sha256 = std::string(64, 'a');
         auto s = t.state();
         s->resumes.kit = {row};
         s->resumes.transfers.insert("r-kept");
       }},
      {"workshop file",
       kWorkshopFilePath,
       {.body = R"({"download_url_docx":"https://elsewhere.example/storage/v1/object/sign/workshop/w1.docx",)"
                R"("name":"Rewritten CV.docx"})"},
       [](LateAnswer& t) {
         workshop_task(t.host_, t.work(), {"/bin/false", "extract.py", "apply.py"}, api::WorkshopFile{"w1"});
       },
       [](LateAnswer& t) {
         t.backend_.reply(kRenderedRoute, {.body = "rendered"});
         t.backend_.reply(kAddPath, {.body = R"({"id":"r-new","name":"Rewritten CV.docx","version":1,)"
                                             R"("sha256":"x","format":"docx"})"});
         t.state()->resumes.workshop_in_flight.insert("w1");
       }},
      {"resume added by the person",
       kAddPath,
       {.body = R"({"id":"r-new","name":"cv.pdf","version":1,"sha256":"x","format":"pdf"})"},
       [](LateAnswer& t) {
         ombrel::testing::write_text(t.data_dir() / "picked" / "cv.pdf", "%PDF picked");
         (void)add_picked_resume(t.host_, t.data_dir() / "picked" / "cv.pdf");
       }},
      {"resume removed by the person",
       kRetirePath,
       {.body = "{}"},
       [](LateAnswer& t) { (void)remove_resume(t.host_, "r1"); },
       [](LateAnswer& t) { t.resume_and_missing_park(); }},
      {"resume download whose bytes come after",
       "",
       {},
       [](LateAnswer& t) { sync_resume_task(t.host_, t.work(), t.kept_row()); },
       [](LateAnswer& t) { t.kept_row_with_link(); },
       {},
       [](LateAnswer& t) -> std::unique_ptr<Hold> {
         return std::make_unique<RouteHold>(t.backend_, kStoredDownRoute,
                                            fakes::FakeReply{.body = kKeptBytes});
       }},
      {"resume upload whose storage answer comes after",
       "",
       {},
       [](LateAnswer& t) {
         save_resume_task(t.work(), {"r-up", t.data_dir() / "resumes" / "up.pdf", "pdf"});
       },
       [](LateAnswer& t) { t.upload_with_link(); },
       {},
       [](LateAnswer& t) -> std::unique_ptr<Hold> {
         return std::make_unique<RouteHold>(t.backend_, kStoredUpRoute, fakes::FakeReply{.body = "{}"});
       }},
      {"workshop file whose rendered document comes after",
       "",
       {},
       [](LateAnswer& t) {
         workshop_task(t.host_, t.work(), {"/bin/false", "extract.py", "apply.py"}, api::WorkshopFile{"w1"});
       },
       [](LateAnswer& t) { t.workshop_with_rendering(); },
       {},
       [](LateAnswer& t) -> std::unique_ptr<Hold> {
         return std::make_unique<RouteHold>(t.backend_, kRenderedRoute, fakes::FakeReply{.body = "rendered"});
       }},
      {"lock key whose keychain read answers after",
       "",
       {},
       [](LateAnswer& t) { t.lock_key_task(); },
       [](LateAnswer& t) { t.device_without_lock_key(); },
       LateAnswer::next_device,
       [](LateAnswer& t) -> std::unique_ptr<Hold> {
         return std::make_unique<KeychainHold>(*t.store_, "get", keychain::kLockKeyAccount);
       }},
      {"crash report sent from its notice",
       kCrashPath,
       {.body = "{}"},
       [](LateAnswer& t) {
         const auto id = t.state()->notices.front().id;
         (void)notices_send_report(*t.state_, id);
       },
       [](LateAnswer& t) {
         crashlog::write_marker(t.data_dir(), "sidecar", "sidecar slot 1 died or stopped responding", {}, {});
         add_notice(*t.state(), {.kind = NoticeKind::SidecarCrash,
                                 .severity = NoticeSeverity::NeedsYou,
                                 .title = "The browser engine crashed"});
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(EveryStepOfEveryTask, LateAnswer,
                         ::testing::Combine(::testing::ValuesIn(cases()),
                                            ::testing::Values(NextToken{"NewToken", kNextToken},
                                                              NextToken{"SameToken",
                                                                        std::string(testing::kToken)})),
                         [](const ::testing::TestParamInfo<std::tuple<Case, NextToken>>& param) {
                           std::string name;
                           for (const char ch : std::get<0>(param.param).name) {
                             if (std::isalnum(static_cast<unsigned char>(ch)) != 0) name += ch;
                           }
                           return name + "_" + std::get<1>(param.param).name;
                         });

}  // namespace
}  // namespace ombrel::worker
