/*
 * Runs the résumé tasks behind the application's hooks against a fake backend and reads their
 * outcome from the shared worker state. The first test starts an upload, a download and a workshop
 * in the background, so it polls the state until their in-flight marks are gone before it looks at
 * the failures. The second calls add and remove directly, and follows the one error text in the
 * state that a failed add sets and a successful removal clears.
 */
#include "app/resume_host.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "api/backend_paths.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "startup/intake_tasks.hpp"
#include "support/app_harness.hpp"
#include "support/wait.hpp"

namespace ombrel::app {
namespace {

// No engine slots, since nothing here starts an engine. The adjust hook puts the résumé functions
// under test into the collaborators, so calls made through the application reach them.
testing::HarnessOptions options() {
  testing::HarnessOptions o;
  o.engine_slots = 0;
  o.adjust = [](Collaborators& c) {
    c.resume_tasks = resume_task_bodies();
    c.add_resume_from_dialog = add_resume_from_dialog;
  };
  return o;
}

records::ResumeRendition row_with_id(std::string id) {
  records::ResumeRendition row;
  row.id = std::move(id);
  // 64 characters is the length of a SHA-256 digest in hex. The first test looks for this same
  // value in the record of the failed download.
  row.sha256 = std::string(64, 'a');
  return row;
}

// The harness's worker state talks to a fake backend, with back-off waits that return at once.
void talk_to(testing::Harness& h, const fakes::FakeBackend& backend) {
  auto services = std::make_shared<api::ApiServices>();
  services->sleep = [](std::chrono::milliseconds) {};
  auto state = h.state();
  state->api = api::make_api_client(backend.base_url(), std::string("device-token-1"), std::nullopt,
                                    api::make_http_client(api::shared_http_settings()).value(), services);
}

TEST(ResumeHost, ThePullersStarterRunsTheResumeTasksThemselves) {
  testing::Harness h(options());
  fakes::FakeBackend backend;
  talk_to(h, backend);
  backend.reply(api::edge_path(api::kResumeDownloadUrlFunction),
                {.status = 404, .body = R"({"error":{"code":"E_RESUME_NO_BYTES"}})"});
  backend.reply(api::edge_path(api::kResumeWorkshopFailedFunction), {.body = "{}"});
  const records::ResumeRendition row = row_with_id("r-down");
  {
    auto state = h.state();
    // Marked as under way by hand, because the test calls the starter directly. Without these
    // entries the wait below would be satisfied before a task had run.
    state->resumes.transfers = {"r-up", "r-down"};
    state->resumes.workshop_in_flight = {"w1"};
  }
  const worker::SideTaskStarter start = startup::side_task_starter(h.app);
  {
    auto state = h.state();
    const auto work = worker::PairedWork::begin(*h.app->worker_state, *state, "test");
    // The test never creates missing.pdf, so this upload has no file to read and must end as a
    // failed one.
    start.save_resume(work, {"r-up", h.data.path() / "resumes" / "missing.pdf", "pdf"});
    start.sync_resume(work, row);
    start.workshop(work, {"/bin/false", "extract_text.py", "apply_docx.py"},
                   api::WorkshopText{"w1", std::string(64, 'b')});
  }
  // Each poll takes the state afresh and lets it go, which leaves the tasks room to write their
  // results in between.
  ASSERT_TRUE(ombrel::testing::eventually([&] {
    auto state = h.state();
    return state->resumes.transfers.empty() && state->resumes.workshop_in_flight.empty();
  }));
  auto state = h.state();
  EXPECT_TRUE(state->resumes.failed_uploads.contains("r-up"));
  // The failure is kept with the hash of the row, not just its id.
  EXPECT_EQ(state->resumes.failed_downloads.at("r-down"), row.sha256);
  // The workshop's résumé is not on this computer: reported as missing.
  EXPECT_EQ(backend.count(api::edge_path(api::kResumeWorkshopFailedFunction)), 1u);
}

TEST(ResumeHost, ThePanelAndTheTrayAddAndRemoveThroughTheApplication) {
  testing::Harness h(options());
  ombrel::testing::write_text(h.data / "cv.rtf", "rtf");
  h.file_dialog.answer(std::optional<std::filesystem::path>(h.data / "cv.rtf"));
  // As a command or a menu choice runs it: off the main thread.
  std::expected<void, std::string> added;
  // Joined in the same statement, so the result is written before the next line reads it.
  std::jthread([&] { added = h.app->collaborators().add_resume_from_dialog(h.app); }).join();
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "unsupported_format");
  EXPECT_EQ(h.state()->resumes.kit_error, "That file type isn't supported (pdf, docx, txt).");
  // One request: a refused file does not open the dialog again.
  EXPECT_EQ(h.file_dialog.requests().size(), 1u);

  fakes::FakeBackend backend;
  talk_to(h, backend);
  backend.reply(api::edge_path(api::kResumeRetireFunction), {.body = "{}"});
  h.state()->resumes.kit = {row_with_id("r1")};
  EXPECT_TRUE(remove_resume(h.app, "r1"));
  EXPECT_TRUE(h.state()->resumes.kit.empty());
  // The failed add above left its text here, so this also shows that a removal clears it.
  EXPECT_EQ(h.state()->resumes.kit_error, std::nullopt);
}

}  // namespace
}  // namespace ombrel::app
