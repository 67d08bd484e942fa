// The parked-pick and hand-off commands through the invoke handler, against the fake backend and fake
// engines: the bodies sent, the replies, the session retry, the refresh and push after a change, and
// the engine's say over a hand-off browser.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/engine/fake_engine.hpp"
#include "panel/handoff_commands.hpp"
#include "panel/parked_commands.hpp"
#include "panel_harness.hpp"
#include "sidecar/spawn.hpp"
#include "support/held_route.hpp"
#include "worker/pairing/unpair.hpp"

namespace ombrel::panel {
namespace {

using testing::PanelHarness;
using testing::PanelOptions;

// Runs the panel's commands by name with JSON arguments and judges each by its reply text, the
// requests the fake backend logged, the pushes counted and the worker state left behind.
// PickCommands sets up a harness whose session and needs-you routes already answer, and Handoffs
// adds hand-off browsers on the fake engine slots. Commands that change a pick go to the backend
// first, then refresh the list and push once, so the counts show how far a command got. The
// remaining tests call the focus-result reader and the prewarm step directly.
const std::string kAnswerPath = "/rest/v1/rpc/answer_parked_question";
const std::string kSkipPath = "/rest/v1/rpc/skip_pick";
const std::string kHandOffPath = "/rest/v1/rpc/hand_off_pick";
const std::string kNeedsYouPath = "/rest/v1/rpc/needs_you_list";
const std::string kSessionPath = "/functions/v1/worker-register/session";
const std::string kSession = R"({"access_token":"at","refresh_token":"rt","expires_at":4102444800})";
// One row, so a refresh shows in the state as exactly one stored row and a refresh that did not
// happen as none.
const std::string kOneParked =
    R"([{"pick_id":"p1","company":"Acme","title":"Engineer","url":"https://x","ats":"lever"}])";

// Leaving out the question and passing a JSON null are different here: nullopt writes no
// questionId key at all, while nullptr becomes an optional that holds a JSON null and writes
// "questionId":null.
std::string answer_args(const std::string& value, std::optional<nlohmann::json> question = std::nullopt) {
  nlohmann::json args{{"pickId", "p1"}, {"value", value}};
  if (question) args["questionId"] = *question;
  return args.dump();
}

class PickCommands : public ::testing::Test {
 protected:
  PickCommands() {
    p.backend.reply(kSessionPath, {.body = kSession});
    p.backend.reply(kNeedsYouPath, {.body = kOneParked});
  }
  // Gives a null JSON when nothing was sent to the path, so a comparison fails cleanly where
  // back() on an empty list would be undefined.
  nlohmann::json last_body(const std::string& path) const {
    const auto sent = p.backend.requests_to(path);
    return sent.empty() ? nlohmann::json() : nlohmann::json::parse(sent.back().body);
  }

  PanelHarness p;
};

// A command whose answer comes after the person unpaired this computer and another account paired it:
// the reply says so, the needs-you list is not fetched for it, the hand-off it asked for is not awaited,
// and nothing of it goes out with the new pairing's token.
TEST_F(PickCommands, AnAnswerThatOutlivedItsPairingGoesNoFurther) {
  const std::string next_token = "dt_next_pairing";
  struct Case {
    std::string command, args, held, answer;
  };
  // Each held answer is a successful one, so the error expected below can come from the change of
  // pairing and not from the backend.
  const Case cases[] = {
      {"answer_parked_question", answer_args("yes"), kAnswerPath,
       R"({"ok":true,"pick_id":"p1","status":"queued"})"},
      {"skip_pick", R"({"pickId":"p1"})", kSkipPath, R"({"id":"p1","status":"skipped","park_reason":null})"},
      {"hand_off_pick", R"({"pickId":"p1"})", kHandOffPath,
       R"({"id":"p1","status":"handed_off","park_reason":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    {
      // Each turn pairs afresh, because the turn before left the computer paired under next_token.
      // The rows are emptied so that a row found at the end must have come from this turn.
      auto state = p.h.state();
      worker::begin_pairing(*state, "device-token-1");
      state->api.session->replace(api::WorkerSession{"at", "rt", 4'102'444'800});
      state->run.stage = worker::WorkStage::Idle;
      state->needs.rows.clear();
    }
    // Cleared here so the header check and the needs-you count below cover this turn's requests
    // alone.
    p.backend.clear_log();
    ombrel::testing::HeldRoute held(p.backend, c.held, {.body = c.answer});
    auto reply = p.h.shell.invoke(c.command, c.args);
    // The request must have reached the backend under the old pairing before the unpairing starts;
    // otherwise the command could fail before sending and the test would prove nothing about a
    // late answer.
    ASSERT_TRUE(held.arrived());
    {
      // Unpairing has two steps: unpair works on the state, and finish runs once that hold on the
      // state has been given up. The optional lets the ending outlive the inner block that holds
      // the state.
      std::optional<worker::UnpairEnding> ending;
      {
        auto state = p.h.state();
        ending.emplace(worker::unpair(*state, true));
      }
      std::move(*ending).finish({*p.h.app->worker_state});
      auto state = p.h.state();
      worker::begin_pairing(*state, next_token);
      state->run.stage = worker::WorkStage::Idle;
    }
    // Let go only after the second pairing is in place, so the command wakes to a state that is
    // paired, but not with the pairing it started under.
    held.let_go();
    // The bounded wait comes before get(), which would otherwise block for as long as no reply
    // came.
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto outcome = reply.get();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "E_DEVICE_TOKEN_INVALID");
    for (const auto& request : p.backend.requests()) {
      EXPECT_NE(request.header("X-Ombrel-Device-Token"), next_token) << request.path;
    }
    EXPECT_EQ(p.backend.count(kNeedsYouPath), 0U);
    auto state = p.h.state();
    EXPECT_TRUE(state->needs.rows.empty());
    EXPECT_FALSE(state->handoff.asked_at);
  }
}

// The limit is 2,000 bytes of UTF-8, counted after trimming. 1,999 letters and one é are 2,000
// characters but 2,001 bytes, so they are refused, while 2,000 bytes with two spaces on each side
// pass. Trimming also covers the no-break space and the em space, not just ASCII blanks.
TEST_F(PickCommands, AnswerIsTrimmedBoundedAndSentWithTheQuestionAsGiven) {
  p.backend.reply(kAnswerPath, {.body = R"({"ok":true,"pick_id":"p1","status":"queued"})"});
  const std::string two_thousand = std::string(1998, 'a') + "é";  // 2,000 bytes
  struct Case {
    std::string what, args;
    std::optional<nlohmann::json> sent;  // nothing: refused with E_BAD_REQUEST, nothing sent
  };
  // A null question is treated as absent and sends no p_question_id, but an empty one is passed on
  // as "". The arguments never mention remembering or free text, so p_remember true and
  // p_free_text false are what the command fills in.
  const Case cases[] = {
      {"spaces only", answer_args(" \t\n\u00a0 "), std::nullopt},
      {"2,001 bytes", answer_args(two_thousand + "b"), std::nullopt},
      {"multi-byte over the limit", answer_args(std::string(1999, 'a') + "é"), std::nullopt},
      {"trimmed", answer_args("\u2003 yes \n"),
       nlohmann::json{
           {"p_answer_value", "yes"}, {"p_free_text", false}, {"p_pick_id", "p1"}, {"p_remember", true}}},
      {"2,000 bytes inside spaces", answer_args("  " + two_thousand + "  "),
       nlohmann::json{{"p_answer_value", two_thousand},
                      {"p_free_text", false},
                      {"p_pick_id", "p1"},
                      {"p_remember", true}}},
      {"null question", answer_args("yes", nullptr),
       nlohmann::json{
           {"p_answer_value", "yes"}, {"p_free_text", false}, {"p_pick_id", "p1"}, {"p_remember", true}}},
      {"empty question", answer_args("yes", ""),
       nlohmann::json{{"p_answer_value", "yes"},
                      {"p_free_text", false},
                      {"p_pick_id", "p1"},
                      {"p_question_id", ""},
                      {"p_remember", true}}},
  };
  for (const auto& c : cases) {
    // The log is emptied for each case so that at(0) below is this case's request and a count of
    // zero means this case sent nothing.
    p.backend.clear_log();
    const auto outcome = p.call("answer_parked_question", c.args);
    if (!c.sent) {
      EXPECT_EQ(outcome.text, "E_BAD_REQUEST") << c.what;
      EXPECT_FALSE(outcome.ok) << c.what;
      EXPECT_EQ(p.backend.count(kAnswerPath), 0U) << c.what;
      continue;
    }
    EXPECT_TRUE(outcome.ok) << c.what << ": " << outcome.text;
    // Keys in ascending order, as the procedure's body is written.
    EXPECT_EQ(p.backend.requests_to(kAnswerPath).at(0).body, c.sent->dump()) << c.what;
  }
}

// The backend's body leaves out four of the reply's keys and adds one of its own. The reply fills
// the gaps, replayed with false and the others with null, and drops "extra", so the panel gets the
// same set of keys either way.
TEST_F(PickCommands, AnAnswerRefreshesTheNeedsYouListPushesAndRepliesWithEveryKey) {
  p.backend.reply(kAnswerPath, {.body = R"({"ok":true,"pick_id":"p1","status":"queued","extra":1})"});
  const auto outcome = p.call("answer_parked_question", answer_args("yes"));
  EXPECT_EQ(outcome.text, R"({"ok":true,"pick_id":"p1","status":"queued","replayed":false,"remembered":null,)"
                          R"("remember_refused":null,"remaining":null})");
  EXPECT_TRUE(p.capture.sink().contains("answered parked question: pick=p1, remembered=None"));
  EXPECT_EQ(p.backend.count(kNeedsYouPath), 1U);
  EXPECT_EQ(p.h.state()->needs.rows.size(), 1U);
  EXPECT_EQ(p.pushes(), 1U);
}

// Each kind of failure is played to three commands in turn. The pushes and the rows are checked
// once after the loop, since a single push or stored row from any of the fifteen calls would show
// there.
TEST_F(PickCommands, FailuresAreTheMappedCodeWithNoRefreshOrPush) {
  struct Case {
    std::string what;
    std::vector<fakes::FakeReply> replies;
    std::string code;
  };
  // One malformed body serves all three commands: it has no status for the answer, no id for the
  // skip, and is an object where the list expects an array. A backend message becomes the reply
  // when it is a known code, as E_PICK_NOT_PARKED is; "boom" becomes E_INTERNAL.
  const Case cases[] = {
      {"malformed", {{.body = R"({"ok":true,"pick_id":"p1"})"}}, "E_INTERNAL"},
      {"backend code", {{.status = 400, .body = R"({"message":"E_PICK_NOT_PARKED"})"}}, "E_PICK_NOT_PARKED"},
      {"other message", {{.status = 400, .body = R"({"message":"boom"})"}}, "E_INTERNAL"},
      {"unreachable", {{.drop = true}}, "E_UNREACHABLE"},
      {"second 401 stands", {{.status = 401, .body = R"({"message":"E_JWT"})"}}, "E_JWT"},
  };
  for (const auto& c : cases) {
    for (const auto& path : {kAnswerPath, kSkipPath, kNeedsYouPath}) p.backend.script(path, c.replies);
    p.backend.clear_log();
    for (const auto& [command, args] : {std::pair{"answer_parked_question", answer_args("yes")},
                                        std::pair{"skip_pick", std::string(R"({"pickId":"p1"})")},
                                        std::pair{"needs_you_list", std::string("{}")}}) {
      const auto outcome = p.call(command, args);
      EXPECT_FALSE(outcome.ok) << c.what << " " << command;
      EXPECT_EQ(outcome.text, c.code) << c.what << " " << command;
    }
    // needs_you_list's own call is the only one to that procedure.
    EXPECT_EQ(p.backend.count(kNeedsYouPath), c.code == "E_JWT" ? 2U : 1U) << c.what;
  }
  EXPECT_EQ(p.pushes(), 0U);
  EXPECT_TRUE(p.h.state()->needs.rows.empty());
}

TEST_F(PickCommands, AnExpiredSessionIsMintedOnceAndTheCallMadeAgain) {
  // The replies are played in order: the first call meets the 401, the repeat gets the skipped
  // pick. That body has no park_reason, which the reply then writes as null.
  p.backend.script(kSkipPath, {{.status = 401, .body = R"({"message":"E_JWT"})"},
                               {.body = R"({"id":"p1","status":"skipped"})"}});
  const auto sessions_before = p.backend.count(kSessionPath);
  EXPECT_EQ(p.call("skip_pick", R"({"pickId":"p1"})").text,
            R"({"id":"p1","status":"skipped","park_reason":null})");
  EXPECT_EQ(p.backend.count(kSkipPath), 2U);
  EXPECT_EQ(last_body(kSkipPath), (nlohmann::json{{"p_pick_id", "p1"}}));
  // At least one more, not exactly one, since the command may also have needed a session before
  // its first call.
  EXPECT_GE(p.backend.count(kSessionPath), sessions_before + 1);
  // The skip was sent twice, yet the list is fetched once: the refresh follows the final outcome,
  // not each try.
  EXPECT_EQ(p.backend.count(kNeedsYouPath), 1U);
  EXPECT_EQ(p.pushes(), 1U);

  p.backend.reply(kNeedsYouPath, {.body = "[]"});
  EXPECT_EQ(p.call("needs_you_list").text, "[]");
  // Still the one push from the skip: reading the list replies with the rows and pushes nothing.
  EXPECT_EQ(p.pushes(), 1U);
}

// Each field is read on its own, and one of the wrong type falls back to its default without
// spoiling the others. The text "true" and the number 1 do not count as booleans. The process id
// must be a whole number that fits 32 bits, so 4294967295 is kept and 4294967296 is dropped. An
// answer that is no object reads as all defaults.
TEST(FocusResult, IsReadLeniently) {
  struct Case {
    nlohmann::json answer;
    FocusResult read;
  };
  const Case cases[] = {
      {{{"focused", true}, {"closed", false}, {"browser_pid", 4321}}, {true, false, 4321U}},
      {{{"focused", "true"}, {"closed", 1}}, {}},
      {{{"browser_pid", 4294967295ULL}}, {false, false, 4294967295U}},
      {{{"browser_pid", 4294967296ULL}}, {}},
      {{{"browser_pid", -1}}, {}},
      {{{"browser_pid", 12.5}}, {}},
      {nullptr, {}},
      {nlohmann::json::array({true}), {}},
      {{{"closed", true}}, {false, true, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_focus_result(c.answer), c.read) << c.answer.dump();
}

// Adds browsers already handed off. A hand-off lives in two places that must agree, the tag on the
// engine slot and the entry in the worker state, and open_handoff writes both.
class Handoffs : public PickCommands {
 protected:
  // Without a focus answer no engine is started, but the tag and the entry are still made, which
  // gives a hand-off whose browser cannot be asked.
  void open_handoff(const std::string& pick_id, std::size_t slot, std::optional<std::string> hold_id,
                    const std::optional<nlohmann::json>& focus_answer) {
    if (focus_answer) {
      // Scripted before the spawn, so the engine has its answer ready before a request can reach
      // it.
      p.h.engines.script(slot,
                         fakes::EngineScenario().on("focus_handoff", fakes::Steps().result(*focus_answer)));
      // This hold on the pool ends with the block, before tag_slot below locks the pool again.
      auto locked = p.h.engines.pool()->lock();
      ASSERT_TRUE(sidecar::spawn_slot(locked, slot).has_value());
    }
    p.h.engines.pool()->lock().tag_slot(slot, pick_id);
    p.h.state()->handoff.entries.push_back(
        {pick_id, "Acme", "Engineer", std::move(hold_id), p.h.clock().now(), slot});
  }
  // Not filtered by command, so a size check on the result also rules out any other request to
  // that engine.
  std::vector<nlohmann::json> focus_requests(std::size_t slot) const {
    return fakes::received_requests(p.h.engines.profile(slot));
  }
};

TEST_F(Handoffs, AnOpenBrowserThatComesToTheFrontAnswersWithoutTheBackend) {
  open_handoff("p1", 0, "eh-1", nlohmann::json{{"focused", true}, {"browser_pid", 77}});
  EXPECT_EQ(p.call("hand_off_pick", R"({"pickId":"p1"})").text,
            R"({"id":"p1","status":"handed_off","park_reason":null})");
  EXPECT_EQ(p.backend.count(kHandOffPath), 0U);
  EXPECT_EQ(p.pushes(), 0U);
  EXPECT_FALSE(p.h.state()->handoff.asked_at);
  const auto sent = focus_requests(0);
  ASSERT_EQ(sent.size(), 1U);
  // The two keys checked below and one more, whose value is not compared.
  EXPECT_EQ(sent[0].size(), 3U);
  EXPECT_EQ(sent[0]["cmd"], "focus_handoff");
  EXPECT_EQ(sent[0]["hold_id"], "eh-1");
  EXPECT_TRUE(p.capture.sink().contains("show_it for Acme: focused=true raised=false"));

  // The same browser through the other command: it replies with a bare true and pushes, where
  // hand_off_pick above pushed nothing.
  EXPECT_EQ(p.call("focus_handoff", R"({"pickId":"p1"})").text, "true");
  EXPECT_EQ(p.pushes(), 1U);
}

// The engine's "closed" drops the entry and the slot's tag, after which the command goes on as if
// no browser had been open: it asks the backend, refreshes the list, pushes once and wakes the
// puller.
TEST_F(Handoffs, AClosedBrowserEndsItsHandOffAndTheBackendIsAsked) {
  open_handoff("p1", 0, "eh-1", nlohmann::json{{"focused", false}, {"closed", true}});
  p.backend.reply(kHandOffPath, {.body = R"({"id":"p1","status":"handed_off","park_reason":"question"})"});
  EXPECT_EQ(p.call("hand_off_pick", R"({"pickId":"p1"})").text,
            R"({"id":"p1","status":"handed_off","park_reason":"question"})");
  EXPECT_TRUE(p.capture.sink().contains("handoff slot 0 for Acme released (browser closed)"));
  EXPECT_EQ(p.backend.count(kHandOffPath), 1U);
  EXPECT_EQ(p.backend.count(kNeedsYouPath), 1U);
  EXPECT_EQ(p.pushes(), 1U);
  std::shared_ptr<core::WakeSignal> wake;
  {
    auto state = p.h.state();
    EXPECT_TRUE(state->handoff.entries.empty());
    EXPECT_TRUE(state->handoff.asked_at);
    // The shared pointer is copied so the signal can be tried after the hold on the state has
    // ended.
    wake = state->intake.puller_wake;
  }
  // The puller's wake-up is kept for its next wait.
  EXPECT_TRUE(wake->try_take());
  EXPECT_EQ(p.h.engines.pool()->lock().slot(0).holder(), std::nullopt);
}

TEST_F(Handoffs, WithoutAUsableAnswerTheBrowserIsNotFocused) {
  struct Case {
    std::string what;
    std::optional<std::string> hold_id;
    std::optional<nlohmann::json> answer;  // nothing: the slot has no engine
  };
  const Case cases[] = {
      {"focused as a text", "eh-1", nlohmann::json{{"focused", "yes"}}},
      {"no hold id", std::nullopt, nlohmann::json{{"focused", true}}},
      {"no engine", "eh-1", std::nullopt},
  };
  // Serves as slot, pick name and count of earlier cases. Hand-offs pile up, so after the case on
  // slot 1 there must be two entries.
  std::size_t slot = 0;
  for (const auto& c : cases) {
    const std::string pick = "pick-" + std::to_string(slot);
    open_handoff(pick, slot, c.hold_id, c.answer);
    EXPECT_EQ(p.call("focus_handoff", nlohmann::json{{"pickId", pick}}.dump()).text, "false") << c.what;
    EXPECT_EQ(p.h.state()->handoff.entries.size(), slot + 1) << c.what << ": the hand-off stays open";
    ++slot;
  }
  // The engine on slot 1 was running and would have answered focused, but without a hold id it is
  // not asked at all.
  EXPECT_TRUE(focus_requests(1).empty());

  EXPECT_EQ(p.call("focus_handoff", R"({"pickId":"nobody"})").text, "false");
  EXPECT_TRUE(p.capture.sink().contains("show_it skipped: no hand-off for pick nobody"));
  // Three cases and the unknown pick: focus_handoff pushes even when its answer is false.
  EXPECT_EQ(p.pushes(), 4U);
}

// No hand-off is open for p9, so the command goes straight to the backend. The refusal must leave
// both the asked_at mark and the puller's signal unset.
TEST_F(Handoffs, ABackendRefusalWakesNothing) {
  p.backend.reply(kHandOffPath, {.status = 409, .body = R"({"message":"E_NOT_PARKED"})"});
  EXPECT_EQ(p.call("hand_off_pick", R"({"pickId":"p9"})").text, "E_NOT_PARKED");
  auto state = p.h.state();
  EXPECT_FALSE(state->handoff.asked_at);
  EXPECT_FALSE(state->intake.puller_wake->try_take());
  EXPECT_EQ(p.pushes(), 0U);
}

// At most one slot is started per call. With the reserve on, the last slot comes first if it is
// free: of three slots, slot 2 starts, or slot 0 when 2 is tagged. Otherwise the lowest untagged
// slot is taken.
TEST(Prewarm, StartsOneFreeSlotPreferringTheReservedOne) {
  struct Case {
    std::string what;
    std::size_t slots;
    bool reserve;
    std::vector<std::size_t> tagged;
    std::optional<std::size_t> started;
  };
  const Case cases[] = {
      {"one slot", 1, false, {}, 0},
      {"reserved last slot free", 3, true, {}, 2},
      {"reserved last slot tagged", 3, true, {2}, 0},
      {"first slots tagged", 3, false, {0, 1}, 2},
      {"every slot tagged", 2, true, {0, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    fakes::FakeEnginePool engines(c.slots);
    {
      // Held only while arranging; prewarm_slots is given the same pool and must find it unlocked.
      auto locked = engines.pool()->lock();
      locked.set_reserve(c.reserve);
      for (const auto slot : c.tagged) locked.tag_slot(slot, "held");
    }
    prewarm_slots(engines.pool());
    auto locked = engines.pool()->lock();
    for (std::size_t slot = 0; slot < c.slots; ++slot) {
      // An empty started equals no slot number, so in that case each slot must be without a
      // process.
      EXPECT_EQ(locked.slot(slot).process() != nullptr, c.started == slot) << c.what << " slot " << slot;
    }
  }
}

// One running engine is enough: slot 0 keeps its process, as the unchanged pid shows, and the free
// slot 1 is not started beside it.
TEST(Prewarm, LeavesASlotThatAlreadyRunsAnEngine) {
  fakes::FakeEnginePool engines(2);
  {
    auto locked = engines.pool()->lock();
    ASSERT_TRUE(sidecar::spawn_slot(locked, 0).has_value());
  }
  const auto first = fakes::engine_start_record(engines.profile(0))["pid"];
  prewarm_slots(engines.pool());
  auto locked = engines.pool()->lock();
  EXPECT_EQ(fakes::engine_start_record(engines.profile(0))["pid"], first);
  EXPECT_EQ(locked.slot(1).process(), nullptr);
}

}  // namespace
}  // namespace ombrel::panel
