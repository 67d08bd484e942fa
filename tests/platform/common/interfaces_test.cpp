// The shared pieces of the platform layer and the recording fakes other modules test against.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <thread>

#include "fakes/platform/fake_services.hpp"
#include "fakes/platform/fake_window_shell.hpp"
#include "platform/asset_table.hpp"
#include "platform/invoke.hpp"

namespace ombrel::platform {
namespace {

// A reply delivers exactly one outcome over its lifetime, whether it is answered once, twice, from
// another thread or not at all.
TEST(InvokeReply, TheFirstAnswerWinsAndAnUnansweredCallIsRejected) {
  struct Case {
    const char* name;
    std::function<void(const InvokeReply&)> act;
    InvokeOutcome expected;
  };
  const Case cases[] = {
      {"resolve", [](const InvokeReply& r) { r.resolve(R"({"a":1})"); }, {true, R"({"a":1})"}},
      {"reject", [](const InvokeReply& r) { r.reject("E_INTERNAL"); }, {false, "E_INTERNAL"}},
      {"resolve then reject",
       [](const InvokeReply& r) {
         // The second answer is ignored, so E_LATE must not reach the callback in place of the
         // first result or after it.
         r.resolve("null");
         r.reject("E_LATE");
       },
       {true, "null"}},
      {"dropped unanswered", [](const InvokeReply&) {}, {false, InvokeReply::kNoReplyError}},
      {"answered from another thread",
       [](const InvokeReply& r) { std::thread([copy = r] { copy.resolve("true"); }).join(); },
       {true, "true"}},
  };
  for (const auto& c : cases) {
    // Declared outside the inner scope because the callback may still write to it while the reply
    // is being destroyed.
    std::vector<InvokeOutcome> delivered;
    {
      // The scope ends the reply's life before the checks. An unanswered one is rejected at that
      // point, and an answered one must not deliver again, so one entry is expected in both cases.
      InvokeReply reply([&](InvokeOutcome o) { delivered.push_back(std::move(o)); });
      c.act(reply);
    }
    ASSERT_EQ(delivered.size(), 1u) << c.name;
    EXPECT_EQ(delivered[0].ok, c.expected.ok) << c.name;
    EXPECT_EQ(delivered[0].text, c.expected.text) << c.name;
  }
}

TEST(AssetTable, ResolvesRequestPathsWithTheDocumentAsLastResort) {
  static constexpr Asset kAssets[] = {
      {"/index.html", "text/html; charset=utf-8", "<doc>"},
      {"/assets/app.js", "text/javascript; charset=utf-8", "js"},
      {"/about.html", "text/html; charset=utf-8", "about"},
      {"/guide/index.html", "text/html; charset=utf-8", "guide"},
  };
  const AssetTable table(kAssets);
  // The path is tried as it stands, then as a page: "/about" finds "/about.html" and "/guide"
  // finds "/guide/index.html". Whatever is left gets the document, a missing script included, so a
  // non-null result does not mean the path exists.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/assets/app.js", "js"},
      {"/about", "about"},
      {"/guide", "guide"},
      {"/queue", "<doc>"},
      {"/", "<doc>"},
      {"", "<doc>"},
      {"//index.html", "<doc>"},
      {"/assets/missing.js", "<doc>"},
  };
  for (const auto& [path, body] : cases) {
    const Asset* asset = table.resolve(path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_EQ(asset->bytes, body) << path;
  }
  // The last resort needs a document to fall back on. An empty table has none, so callers have to
  // handle null.
  EXPECT_EQ(AssetTable().resolve("/"), nullptr);
  EXPECT_TRUE(is_html(*table.find("/about.html")));
  EXPECT_FALSE(is_html(*table.find("/assets/app.js")));
}

TEST(FakeWindowShell, FlagsWindowCallsOffTheMainThread) {
  fakes::FakeWindowShell shell;
  auto& main = shell.add_window("main");
  // The failure is raised on the new thread, and the plain form of this macro would catch only
  // failures of the current one.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(std::thread([&] { (void)main.show(); }).join(),
                                         "off the main thread: show");
  EXPECT_EQ(shell.thread_violations(), std::vector<std::string>{"show"});
  // Posting is the way in from other threads.
  std::thread([&] { shell.post_to_main([&] { (void)main.show(); }); }).join();
  // Posted work runs later, so the window's state is waited for and not read at once. The
  // violation count below must still be the one from the direct call.
  ASSERT_TRUE(shell.wait_until([&] { return main.state.visible; }));
  EXPECT_EQ(shell.thread_violations().size(), 1u);
}

TEST(FakeWindowShell, RunsUntilAnExitGoesThroughAndNeverHoldsBackARestart) {
  fakes::FakeWindowShell shell;
  std::vector<std::string> seen;
  int exit_requests = 0;
  ShellHandlers handlers;
  // The exit is requested before the loop has handled an event, which starts the chain: code 0 is
  // held back, the handler asks for a restart, and that request can't be held back and leads to
  // Exit.
  handlers.setup = [&]() -> Status {
    shell.request_exit(0);  // held back below
    return {};
  };
  handlers.on_run_event = [&](RunEvent& event) {
    if (auto* request = std::get_if<ExitRequested>(&event)) {
      seen.push_back(request->code() == kRestartExitCode ? "restart requested" : "exit requested");
      // The counter tells the first request from the restart that follows. Without it the handler
      // would ask for a restart again on the second pass.
      if (++exit_requests == 1) {
        request->hold_back();
        shell.request_restart();
      } else {
        request->hold_back();  // has no effect on a restart
      }
    } else if (auto* exit = std::get_if<Exit>(&event)) {
      seen.push_back(exit->code == kRestartExitCode ? "exit restart" : "exit");
    }
  };
  const auto code = shell.run(std::move(handlers));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, kRestartExitCode);
  EXPECT_EQ(seen, (std::vector<std::string>{"exit requested", "restart requested", "exit restart"}));
  // The two kinds of request are recorded apart: the restart does not add its code to the list of
  // exits.
  EXPECT_EQ(shell.exit_requests(), std::vector<std::int32_t>{0});
  EXPECT_EQ(shell.restart_requests(), 1);
}

TEST(FakeWindowShell, RefusesUnhandledCommandsAndDeliversLateReplies) {
  fakes::FakeWindowShell shell;
  // The reply is copied out of the handler, which keeps the call open after the handler has
  // returned.
  std::optional<InvokeReply> kept;
  ShellHandlers handlers;
  handlers.on_invoke = [&](const InvokeRequest& request, const InvokeReply& reply) {
    // Returning false means the command is not handled, and the shell then answers with the
    // refusal itself.
    if (request.command != "get_state") return false;
    kept = reply;
    return true;
  };
  shell.install(std::move(handlers));
  // The name is neither trimmed nor matched loosely. Its trailing space is kept, so the message
  // has two spaces before "not found".
  EXPECT_EQ(shell.invoke("set_paused ", R"({"paused":true})").get().text, "Command set_paused  not found");
  auto pending = shell.invoke("get_state");
  // A wait of zero seconds only looks: the handler accepted the call, but no answer may exist yet.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  std::thread([reply = *kept] { reply.resolve(R"({"view":1})"); }).join();
  const auto outcome = pending.get();
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.text, R"({"view":1})");
}

TEST(FakePowerManager, CountsAssertionsReleasedOnceWhetherExplicitlyOrByDestruction) {
  fakes::FakePowerManager power;
  {
    auto first = power.prevent_idle_sleep("working");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(power.counts().held, 1);
    // Released by hand and then destroyed at the end of the scope, this assertion must count once.
    // Otherwise the total below would be 3 and not 2.
    EXPECT_TRUE((*first)->release().has_value());
  }
  { auto second = power.prevent_idle_sleep("working"); }
  const auto counts = power.counts();
  EXPECT_EQ(counts.taken, 2);
  EXPECT_EQ(counts.released, 2);
  EXPECT_EQ(counts.held, 0);
  // From here a take fails with this text as its error, so callers can be tested for a system that
  // refuses.
  power.fail_take_with("no logind");
  EXPECT_EQ(power.prevent_idle_sleep("working").error(), "no logind");
}

}  // namespace
}  // namespace ombrel::platform
