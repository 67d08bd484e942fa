// The crash-report commands against the fake backend, starting from a marker that a real fatal error in a
// child process left behind.
#include "worker/diagnostics/crash_reports.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/process/child.hpp"
#include "crashlog/crash_marker.hpp"
#include "crashlog/log_tail.hpp"
#include "support/api_fixture.hpp"
#include "support/scratch.hpp"
#include "worker/notices/notice.hpp"

namespace ombrel::worker {
namespace {

using namespace std::chrono_literals;
using ombrel::testing::write_text;

// The fake backend's replies, request log and counts are all looked up by this path.
constexpr const char* kRoute = "/functions/v1/worker-crash-report";

// Adds a data folder and a worker state to the backend fixture. Crash markers live in the folder,
// not in the state, so a test can write one before or after make_state.
class CrashReports : public api::testing::ApiFixture {
 protected:
  // Must run before a test uses state_, which is null until then. Passing nullopt for the token
  // makes an unpaired computer.
  void make_state(core::SecretText device_token = api::testing::kDeviceToken) {
    config::Config settings;
    settings.device_id = "device-7";
    auto client = fresh_client(std::move(device_token));
    state_ = std::make_unique<core::Guarded<WorkerState>>(
        new_state(std::move(settings), std::move(client), clock_, scratch_.path()));
  }

  // A real crash of a child process that uses this data directory.
  void crash_a_child() {
    auto command =
        core::Command(OMBREL_TEST_BINARY_DIR "/fatal_child").arg(scratch_.path().string()).arg("segv");
    command.set_stdin(core::Stdio::Null).set_stdout(core::Stdio::Null).set_stderr(core::Stdio::Null);
    command.env("OMBREL_LOG", "info").env("ASAN_OPTIONS", "detect_leaks=0");
    auto child = core::Child::spawn(command);
    ASSERT_TRUE(child.has_value());
    // A value here means that waiting worked, not that the child ended well; it is expected to
    // die.
    ASSERT_TRUE(child->wait().has_value());
    // A failed ASSERT leaves only this helper and not the test that called it, so the caller has
    // to check for the marker itself.
    ASSERT_TRUE(crashlog::read_marker(scratch_.path()).has_value());
  }

  // Reads the newest request, so at least one must have reached the route since the log was last
  // cleared.
  nlohmann::json last_body() const { return nlohmann::json::parse(backend_.requests_to(kRoute).back().body); }

  std::string add_crash_notice() {
    auto locked = state_->lock();
    add_notice(*locked, {.kind = NoticeKind::SidecarCrash,
                         .severity = NoticeSeverity::NeedsYou,
                         .title = "Something crashed"});
    // New notices go to the front of the list, so the front one is the notice just added.
    return locked->notices.front().id;
  }

  ombrel::testing::ScratchDir scratch_;
  std::unique_ptr<core::Guarded<WorkerState>> state_;
};

TEST_F(CrashReports, TheNextStartSendsTheMarkerAFatalErrorLeft) {
  // The crash comes before the state is made, in the order of a run that dies and the start that
  // follows it.
  crash_a_child();
  make_state();
  // Kept for the comparisons below, since a successful send removes the marker from disk.
  const auto marker = get_last_crash(scratch_.path());
  ASSERT_TRUE(marker.has_value());
  // Even false counts as received: the reply needs a boolean "ok", whatever its value. The table
  // in the next test shows that a string or a missing "ok" is a failure.
  backend_.reply(kRoute, {.body = R"({"ok":false})"});

  EXPECT_TRUE(send_last_crash_report(*state_).has_value());
  ASSERT_EQ(backend_.count(kRoute), 1U);
  const auto request = backend_.requests_to(kRoute).front();
  EXPECT_EQ(request.header("X-Ombrel-Device-Token"), std::string(api::testing::kDeviceToken));
  const auto body = last_body();
  EXPECT_EQ(body["kind"], "panic");
  EXPECT_EQ(body["os"], "macos");
  EXPECT_EQ(body["message"], marker->message);
  EXPECT_EQ(body["backtrace"], nlohmann::json(marker->backtrace));
  EXPECT_EQ(body["device_id"], "device-7");
  // The marker's time is not sent, and a crash that is not an engine's has no engine output to
  // send.
  EXPECT_FALSE(body.contains("when"));
  EXPECT_FALSE(body.contains("sidecar_stderr_tail"));
  // The whole array is searched as text, so the crash line may stand anywhere in the tail.
  const std::string tail = body["log_tail"].dump();
  EXPECT_NE(tail.find("PANIC: SIGSEGV"), std::string::npos) << "the crashed run's log lines go along";
  EXPECT_FALSE(get_last_crash(scratch_.path()).has_value()) << "a sent marker is gone";
  EXPECT_EQ(send_last_crash_report(*state_), std::unexpected(std::string("E_NO_CRASH_RECORDED")));
  // With the marker gone, the second call ends before it makes a request.
  EXPECT_EQ(backend_.count(kRoute), 1U);
}

// A code in the reply's body is passed on as it is. Without one, a 401 becomes the gateway error,
// a lost connection becomes unreachable and the others become internal.
TEST_F(CrashReports, AReportThatFailsToSendKeepsItsMarkerAndIsSentOnce) {
  struct Case {
    const char* what;
    fakes::FakeReply reply;
    const char* code;
  };
  const Case cases[] = {
      {"server error", {.status = 503, .body = "{}"}, "E_INTERNAL"},
      {"refusal with a code",
       {.status = 409, .body = R"({"error":{"code":"E_TOO_MANY_REPORTS"}})"},
       "E_TOO_MANY_REPORTS"},
      {"gateway", {.status = 401, .body = "{}"}, "E_GATEWAY_AUTH"},
      {"dropped connection", {.drop = true}, "E_UNREACHABLE"},
      {"ok as a string", {.body = R"({"ok":"yes"})"}, "E_INTERNAL"},
      {"no ok", {.body = R"({})"}, "E_INTERNAL"},
  };
  make_state();
  // Written once for all the cases, so each case also depends on the failures before it having
  // kept the marker.
  crashlog::write_marker(scratch_.path(), "sidecar", "sidecar slot 0 died or stopped responding", {}, {"x"});
  for (const auto& c : cases) {
    // Clears the earlier requests so that the count below belongs to this case alone. A retry
    // inside the send would make it 2.
    backend_.clear_log();
    backend_.reply(kRoute, c.reply);
    // A new client for each case keeps a connection from an earlier reply, such as the dropped
    // one, from affecting this one.
    state_->lock()->api.http = api::make_http_client(api::shared_http_settings()).value();
    EXPECT_EQ(send_last_crash_report(*state_), std::unexpected(std::string(c.code))) << c.what;
    EXPECT_EQ(backend_.count(kRoute), 1U) << c.what << ": a report is one attempt";
    EXPECT_TRUE(get_last_crash(scratch_.path()).has_value())
        << c.what << ": the marker stays for a later try";
  }
}

TEST_F(CrashReports, AnUnpairedComputerSendsNothingAndKeepsTheMarker) {
  make_state(std::nullopt);
  crashlog::write_marker(scratch_.path(), "panic", "m", {"0: x"}, {});
  EXPECT_EQ(send_last_crash_report(*state_), std::unexpected(std::string("E_DEVICE_TOKEN_INVALID")));
  // A page report needs no marker, yet it is refused for the missing token in the same way.
  EXPECT_EQ(send_crash_report(*state_, "page", std::nullopt),
            std::unexpected(std::string("E_DEVICE_TOKEN_INVALID")));
  // Counts requests to every route, so the token check has to come before any traffic.
  EXPECT_EQ(backend_.total_requests(), 0U);
  EXPECT_TRUE(get_last_crash(scratch_.path()).has_value());
  dismiss_last_crash(scratch_.path());
  EXPECT_FALSE(get_last_crash(scratch_.path()).has_value());
  // Dismissing again with no marker left must be harmless.
  dismiss_last_crash(scratch_.path());
}

TEST_F(CrashReports, TwoSendsAtOnceSendTheMarkerOnce) {
  make_state();
  crashlog::write_marker(scratch_.path(), "panic", "m", {"0: x"}, {});
  // The delay holds the first request open long enough for the other thread to start its own send.
  backend_.reply(kRoute, {.body = R"({"ok":true})", .delay = 200ms});
  ReportOutcome first;
  ReportOutcome second;
  {
    std::jthread a([&] { first = send_last_crash_report(*state_); });
    std::jthread b([&] { second = send_last_crash_report(*state_); });
  }
  EXPECT_EQ(backend_.count(kRoute), 1U);
  // Together with the next check this means one success and one "no crash recorded", in either
  // order, as the threads may start in any order.
  EXPECT_TRUE(first.has_value() || second.has_value());
  EXPECT_TRUE(first == std::unexpected(std::string("E_NO_CRASH_RECORDED")) ||
              second == std::unexpected(std::string("E_NO_CRASH_RECORDED")));
}

TEST_F(CrashReports, APageReportCarriesItsRedactedStackAndTheLogTail) {
  make_state();
  std::string log;
  for (int i = 1; i <= 1000; ++i)
    log += "line " + std::to_string(i) + (i == 1000 ? " odt_secret1\r\n" : "\n");
  std::filesystem::create_directories(scratch_.path() / "logs");
  write_text(scratch_.path() / "logs" / "worker.log", log);
  backend_.reply(kRoute, {.body = R"({"ok":true})"});

  EXPECT_TRUE(
      send_crash_report(*state_, "TypeError near odt_pageToken", "at a (x.js:1)\nat b\n").has_value());
  auto body = last_body();
  EXPECT_EQ(body["kind"], "frontend");
  EXPECT_EQ(body["message"], "TypeError near odt_[redacted]");
  // The stack is sent as a list of lines, and its final newline adds no empty entry.
  EXPECT_EQ(body["backtrace"], nlohmann::json({"at a (x.js:1)", "at b"}));
  ASSERT_EQ(body["log_tail"].size(), 200U);
  // The tail is the last 200 of 1000 lines, so it starts at 1000 - 200 + 1 = 801.
  EXPECT_EQ(body["log_tail"].front(), "line 801");
  EXPECT_EQ(body["log_tail"].back(), "line 1000 odt_[redacted]");

  EXPECT_TRUE(send_crash_report(*state_, "m", std::nullopt).has_value());
  // A page error without a stack sends an empty list; the field is not left out.
  EXPECT_EQ(last_body()["backtrace"], nlohmann::json::array());
}

TEST_F(CrashReports, ANoticeSendsTheMarkerOnlyForAnOpenEngineCrashNotice) {
  make_state();
  crashlog::write_marker(scratch_.path(), "sidecar", "sidecar slot 1 died or stopped responding", {}, {});
  std::string other_id;
  {
    auto locked = state_->lock();
    add_notice(*locked, {.kind = NoticeKind::Offline, .severity = NoticeSeverity::Info, .title = "Offline"});
    other_id = locked->notices.front().id;
  }
  // A marker exists here, so the refusal comes from the notice's kind. An unknown id gets the same
  // code.
  EXPECT_EQ(notices_send_report(*state_, other_id), std::unexpected(std::string("E_NOT_FOUND")));
  EXPECT_EQ(notices_send_report(*state_, "00000000-0000-4000-8000-000000000000"),
            std::unexpected(std::string("E_NOT_FOUND")));
  const std::string id = add_crash_notice();

  backend_.reply(kRoute, {.status = 503});
  EXPECT_EQ(notices_send_report(*state_, id), std::unexpected(std::string("E_INTERNAL")));
  // A failed send leaves both the notice unread and the marker in place, so the same notice can be
  // used again.
  EXPECT_FALSE(state_->lock()->notices.front().read);
  EXPECT_TRUE(get_last_crash(scratch_.path()).has_value());

  backend_.reply(kRoute, {.body = R"({"ok":true})"});
  EXPECT_TRUE(notices_send_report(*state_, id).has_value());
  EXPECT_TRUE(state_->lock()->notices.front().read);
  EXPECT_FALSE(get_last_crash(scratch_.path()).has_value());
  // A read notice is still open, so this call gets as far as looking for the marker and finds
  // none.
  EXPECT_EQ(notices_send_report(*state_, id), std::unexpected(std::string("E_NO_CRASH_RECORDED")));

  // There is no marker now either, so the different code shows that the notice is checked before
  // the marker.
  state_->lock()->notices.front().dismissed = true;
  EXPECT_EQ(notices_send_report(*state_, id), std::unexpected(std::string("E_NOT_FOUND")));
}

// A carriage return is dropped only right before a newline. Blank lines in the middle are kept,
// and a final newline does not start another line.
TEST(LogTail, SplitsLinesAsTheReportWantsThem) {
  EXPECT_EQ(crashlog::split_lines(""), std::vector<std::string>{});
  EXPECT_EQ(crashlog::split_lines("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(crashlog::split_lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(crashlog::split_lines("a\rb"), std::vector<std::string>{"a\rb"});
  ombrel::testing::ScratchDir dir;
  // A missing log gives an empty tail and not an error. The argument is the folder that holds
  // worker.log directly.
  EXPECT_TRUE(crashlog::log_tail(dir.path()).empty());
  // The byte 0xff never occurs in UTF-8. One such byte empties the whole tail, including the good
  // line before it.
  write_text(dir / "worker.log", "ok\n\xff\n");
  EXPECT_TRUE(crashlog::log_tail(dir.path()).empty()) << "not UTF-8";
  write_text(dir / "worker.log", std::string(150, '\n'));
  // Empty lines count as lines, and 150 is under the limit of 200, so all of them come back.
  EXPECT_EQ(crashlog::log_tail(dir.path()).size(), 150U);
}

}  // namespace
}  // namespace ombrel::worker
