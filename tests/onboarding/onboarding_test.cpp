/*
 * Checks the onboarding checklist and the commands behind the onboarding page. build_checklist
 * turns a set of plain facts into five rows in a fixed order (program, pairing, keyring, Chrome,
 * engine), so it is tested without any state, while program_state finds the first of those facts
 * from files on disk. The command tests share a fixture with a scratch data folder, a guarded
 * worker state and a counter of pushes, and check what each command changes in memory, on disk and
 * in that counter.
 */
#include "onboarding/onboarding.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "config/config.hpp"
#include "core/json/json.hpp"
#include "core/runtime/manual_clock.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"

namespace ombrel::onboarding {
namespace {

namespace fs = std::filesystem;
using ombrel::testing::read_text;
using ombrel::testing::ScopedEnv;
using ombrel::testing::ScratchDir;
using ombrel::testing::write_text;

struct Row {
  ChecklistStatus status;
  bool has_action;
};

TEST(OnboardingChecklist, EachFactGivesItsRow) {
  const browser::ChromePresence chrome_ready{true, true};
  const browser::ChromePresence chrome_unopened{true, false};
  const browser::ChromePresence no_chrome{false, false};
  struct Case {
    const char* what;
    ChecklistFacts facts;
    std::size_t row;
    ChecklistStatus status;
    const char* detail_start;
    bool get_chrome_action;
  };
  // The baseline in which every row is Ok. Each case changes one fact of it, so a different row
  // can be put down to that fact alone.
  const ChecklistFacts ready{ProgramState::SelfUpdating, true, chrome_ready, true};
  // Works on a copy, so a change made for one case does not reach the next.
  auto with = [&ready](auto change) {
    ChecklistFacts facts = ready;
    change(facts);
    return facts;
  };
  // The keyring row has no fact of its own and follows pairing: clearing paired turns row 1 to
  // Fail and row 2 to Warn. Only a missing Chrome brings an action; a Chrome that was never opened
  // gives a warning without one.
  const Case cases[] = {
      {"self-updating program", ready, 0, ChecklistStatus::Ok, "Installed for you.", false},
      {"package-managed program", with([](auto& f) { f.program = ProgramState::PackageManaged; }), 0,
       ChecklistStatus::Ok, "Installed on this computer", false},
      {"program replaced while running", with([](auto& f) { f.program = ProgramState::Replaced; }), 0,
       ChecklistStatus::Warn, "Ombrel Worker was updated or removed", false},
      {"paired", ready, 1, ChecklistStatus::Ok, "This computer is paired.", false},
      {"not paired", with([](auto& f) { f.paired = false; }), 1, ChecklistStatus::Fail, "Not paired yet",
       false},
      {"keyring after pairing", ready, 2, ChecklistStatus::Ok, "Readable without a prompt.", false},
      {"keyring before pairing", with([](auto& f) { f.paired = false; }), 2, ChecklistStatus::Warn,
       "Not confirmed yet.", false},
      {"Chrome signed in", ready, 3, ChecklistStatus::Ok, "Ombrel brings its own browser", false},
      {"Chrome never opened", with([&](auto& f) { f.chrome = chrome_unopened; }), 3, ChecklistStatus::Warn,
       "Found, but your Chrome profile could not be read yet", false},
      {"no Chrome", with([&](auto& f) { f.chrome = no_chrome; }), 3, ChecklistStatus::Warn,
       "Ombrel works best with Google Chrome.", true},
      {"engine present", ready, 4, ChecklistStatus::Ok, "Installed and ready.", false},
      {"engine missing", with([](auto& f) { f.engine_present = false; }), 4, ChecklistStatus::Fail,
       "Missing from this build", false},
  };
  for (const auto& c : cases) {
    const auto rows = build_checklist(c.facts);
    // Must stop the test on failure, because c.row is used as an index right after it.
    ASSERT_EQ(rows.size(), 5U);
    const ChecklistItem& row = rows[c.row];
    EXPECT_EQ(row.status, c.status) << c.what;
    // Only the start of the text is fixed, so the rest of a sentence can be reworded without
    // touching this table.
    EXPECT_TRUE(row.detail.starts_with(c.detail_start)) << c.what << ": " << row.detail;
    EXPECT_EQ(row.action_label.has_value(), c.get_chrome_action) << c.what;
    if (c.get_chrome_action) {
      EXPECT_EQ(row.action_label, "Get Chrome");
      EXPECT_EQ(row.action_url, "https://www.google.com/chrome/");
    }
    // The facts are already known when the rows are built, so none of them may be left as still
    // being checked.
    for (const auto& r : rows) EXPECT_NE(r.status, ChecklistStatus::Checking);
  }
  const auto rows = build_checklist(ready);
  EXPECT_EQ(rows[1].label, "Paired with your account");
  EXPECT_EQ(rows[3].label, "Google Chrome is installed");
  EXPECT_EQ(rows[4].label, "Application engine is installed");
}

TEST(OnboardingChecklist, TextsNameThisComputerAndItsKeyringNeverAMac) {
  // The word boundaries keep "Mac" from matching inside a longer word such as "Machine".
  const std::regex mac_only(R"(\bMac\b|macOS|[Kk]eychain|Always Allow)");
  // Goes through 2 * 3 * 3 = 18 combinations, because a row's text changes with its fact and a
  // wrong word could sit in just one variant. The engine stays missing throughout, which puts its
  // longer failure text under the check.
  for (const bool paired : {true, false}) {
    for (const browser::ChromePresence chrome :
         {browser::ChromePresence{true, true}, browser::ChromePresence{true, false},
          browser::ChromePresence{}}) {
      for (const ProgramState program :
           {ProgramState::SelfUpdating, ProgramState::PackageManaged, ProgramState::Replaced}) {
        const auto rows = build_checklist({program, paired, chrome, false});
        for (const ChecklistItem& row : rows) {
          for (const std::string& text : {row.label, row.detail, row.action_label.value_or("")})
            EXPECT_FALSE(std::regex_search(text, mac_only)) << text;
        }
        // As on the page: "your keyring", unlocked at the desktop's password prompt.
        EXPECT_EQ(rows[2].label, "Keyring access granted");
        // Checked inside the loops because this row has one text for a paired computer and another
        // for an unpaired one, and both must name the prompt and the keyring.
        EXPECT_NE(rows[2].detail.find("the password prompt"), std::string::npos) << rows[2].detail;
        EXPECT_NE(rows[2].detail.find("your keyring"), std::string::npos) << rows[2].detail;
      }
    }
  }
}

// Compares the whole text, so the key names, their order and the lower-case status are all fixed.
// A row without an action still writes both action keys, as null, and does not leave them out.
TEST(OnboardingChecklist, ARowIsWrittenWithItsFiveKeysAndNullsForNoAction) {
  const auto rows = build_checklist({ProgramState::SelfUpdating, false, {}, false});
  EXPECT_EQ(
      json::write(rows[4]),
      R"({"label":"Application engine is installed","status":"fail","detail":"Missing from this build — )"
      R"(reinstall Ombrel Worker.","action_label":null,"action_url":null})");
  EXPECT_EQ(json::read<ChecklistItem>(json::write(rows[3])).value(), rows[3]);
}

TEST(OnboardingChecklist, AProgramReplacedOnDiskIsNoticed) {
  ScratchDir scratch;
  // Linux adds " (deleted)" to the path of a running program whose file was removed. A path that
  // is simply gone, as in the next check, means the same.
  EXPECT_EQ(program_state(scratch / "ombrel-worker (deleted)"), ProgramState::Replaced);
  EXPECT_EQ(program_state(scratch / "gone"), ProgramState::Replaced);
  write_text(scratch / "ombrel-worker", "x");
  // A file that exists but lies outside a versions folder with a "current" link beside it is taken
  // to belong to a package manager.
  EXPECT_EQ(program_state(scratch / "ombrel-worker"), ProgramState::PackageManaged);
  fs::create_directories(scratch / "install" / "versions" / "0.1.43");
  write_text(scratch / "install" / "versions" / "0.1.43" / "ombrel-worker", "x");
  // The link target is relative, so it is resolved from the install folder that holds the link and
  // leads to the version created above.
  fs::create_directory_symlink("versions/0.1.43", scratch / "install" / "current");
  EXPECT_EQ(program_state(scratch / "install" / "versions" / "0.1.43" / "ombrel-worker"),
            ProgramState::SelfUpdating);
}

class OnboardingCommands : public ::testing::Test {
 protected:
  OnboardingCommands()
      : state_(worker::new_state(config::Config{}, api::ApiClient{}, clock_, scratch_ / "data")) {
    fs::create_directories(scratch_ / "data");
  }

  // Builds a new context per call around the same state and counter. The callback captures this,
  // so a context must not outlive the fixture.
  OnboardingContext context() {
    return {state_, scratch_ / "resources", [this] { ++pushes_; }};
  }

  // The order of these members matters: state_ is built from scratch_ and clock_, so both must be
  // declared before it, and they are destroyed after it.
  ScratchDir scratch_;
  core::ManualClock clock_;
  core::Guarded<worker::WorkerState> state_;
  std::atomic<int> pushes_{0};
};

TEST_F(OnboardingCommands, DismissingSavesTheFlagAndPushes) {
  dismiss_onboarding(context());
  EXPECT_TRUE(state_.lock()->config.onboarding_seen);
  // Loaded afresh from the data folder, which shows that the flag was saved and not only set in
  // memory.
  EXPECT_TRUE(config::load(scratch_ / "data").onboarding_seen);
  dismiss_google_signin_nudge(context());
  EXPECT_TRUE(config::load(scratch_ / "data").google_signin_nudge_seen);
  EXPECT_EQ(pushes_, 2);
}

TEST_F(OnboardingCommands, TheChecklistSeesPairingAndTheEngineFolder) {
  const ScopedEnv engine("OMBREL_ENGINE_DIR", (scratch_ / "engine").string());
  // The folder exists but is empty, and the engine row still fails: it is the ENGINE_COMMIT file
  // inside that marks an engine as present.
  fs::create_directories(scratch_ / "engine");
  auto rows = get_onboarding_checklist(context());
  EXPECT_EQ(rows[1].status, ChecklistStatus::Fail);
  EXPECT_EQ(rows[4].status, ChecklistStatus::Fail);
  write_text(scratch_ / "engine" / "ENGINE_COMMIT", "abc123\n");
  // The lock is a temporary that ends with this statement. Held any longer, it would still be
  // taken when the checklist reads the same state.
  worker::begin_pairing(*state_.lock(), "odt_token");
  rows = get_onboarding_checklist(context());
  EXPECT_EQ(rows[1].status, ChecklistStatus::Ok);
  EXPECT_EQ(rows[2].status, ChecklistStatus::Ok);
  EXPECT_EQ(rows[4].status, ChecklistStatus::Ok);
  // Building the checklist only reads, so it must not push, however often the page asks for it.
  EXPECT_EQ(pushes_, 0);
}

TEST_F(OnboardingCommands, TheSignInWindowNeedsTheBrowserFirst) {
  const ScopedEnv browsers("PLAYWRIGHT_BROWSERS_PATH", std::nullopt);
  EXPECT_EQ(open_google_signin(context()),
            std::unexpected(std::string("the bundled browser is not installed yet")));
  // The refusal comes before any change. Had the flag been set, the nudge would count as seen
  // although no window ever opened.
  EXPECT_FALSE(state_.lock()->config.google_signin_nudge_seen);
  EXPECT_EQ(pushes_, 0);
}

TEST_F(OnboardingCommands, TheSignInWindowStartsOnTheFirstSlotsProfile) {
  // The bundled interpreter stands in: it notes its arguments and ends.
  const fs::path interpreter = scratch_ / "resources" / "sidecar" / "python" / "bin" / "python3";
  fs::create_directories(interpreter.parent_path());
  // The arguments go to a .tmp file, one per line, which is then renamed. The rename happens in
  // one step, so the waiting test cannot see args.txt half written.
  write_text(interpreter, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (scratch_ / "args.txt").string() +
                              ".tmp\"\nmv \"" + (scratch_ / "args.txt").string() + ".tmp\" \"" +
                              (scratch_ / "args.txt").string() + "\"\n");
  fs::permissions(interpreter, fs::perms::owner_all);
  // Setting the variable is enough to get past the browser check; the test does not create the
  // folder it names.
  const ScopedEnv browsers("PLAYWRIGHT_BROWSERS_PATH", (scratch_ / "browsers").string());
  const ScopedEnv script("OMBREL_OPEN_SIGNIN", (scratch_ / "no-such-script.py").string());

  EXPECT_TRUE(open_google_signin(context()).has_value());
  EXPECT_TRUE(state_.lock()->config.google_signin_nudge_seen);
  EXPECT_EQ(pushes_, 1);
  // The command returns without waiting for the program it started, so the file may appear a
  // little later.
  ASSERT_TRUE(ombrel::testing::eventually([&] { return fs::exists(scratch_ / "args.txt"); }));
  // Exactly two arguments, the script and then the profile folder; an extra one would add a line
  // and fail the comparison.
  EXPECT_EQ(read_text(scratch_ / "args.txt"), (scratch_ / "no-such-script.py").string() + "\n" +
                                                  (scratch_ / "data" / "browser-profile-0").string() + "\n");

  // With the interpreter gone the start itself fails, and the caller gets that as an error rather
  // than a silent success.
  fs::remove(interpreter);
  EXPECT_EQ(open_google_signin(context()), std::unexpected(std::string("could not open the sign-in window")));
}

}  // namespace
}  // namespace ombrel::onboarding
