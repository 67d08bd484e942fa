// The file-open dialog on a virtual display, answered the way a person would answer it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "api/backend_paths.hpp"
#include "api/client.hpp"
#include "core/runtime/guarded.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "fakes/platform/main_loop.hpp"
#include "platform/gtk/gtk_window_shell.hpp"
#include "platform/services/gtk_file_dialog.hpp"
#include "worker/intake/needs_you_refresh.hpp"
#include "worker/resumes/add_resume.hpp"
#include "worker/resumes/requeue_sweep.hpp"

namespace ombrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::pump_until;
using Answer = Result<std::optional<fs::path>>;

// Drives the real GTK file chooser from the main thread while the code that asked for a file waits
// on another thread. Each test works inside the shell's setup handler: it pumps the main loop
// until a chooser is visible, checks the filter, sends a response and pumps again until the
// waiting thread has its answer. That pumping lets the chooser appear and the answer travel back,
// so the main thread must not join the other thread while a pick is open. The process id in the
// application id keeps test processes running side by side apart.
ShellOptions dialog_test_options() {
  ShellOptions options;
  options.application_id = fmt::format("com.ombrel.worker.test.dialog.p{}", ::getpid());
  return options;
}

// The file chooser the dialog put on screen, if one is showing.
GtkFileChooserDialog* showing_chooser() {
  // GTK hands over the list but not references to the windows in it, so only the list is freed and
  // the result lives no longer than the dialog.
  GList* windows = gtk_window_list_toplevels();
  GtkFileChooserDialog* found = nullptr;
  for (GList* it = windows; it != nullptr && found == nullptr; it = it->next) {
    auto* widget = GTK_WIDGET(it->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) {
      found = GTK_FILE_CHOOSER_DIALOG(widget);
    }
  }
  g_list_free(windows);
  return found;
}

bool filter_accepts(GtkFileFilter* filter, const char* name) {
  // Only the display name is marked as filled in, so a filter rule that needs something else, such
  // as a MIME type, can't match here.
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info) != FALSE;
}

// The one filter of the chooser, named as expected.
GtkFileFilter* only_filter(GtkFileChooserDialog* chooser) {
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
  // A chooser without filters fails this check and gives null, which callers test before use. A
  // returned filter still belongs to the chooser.
  EXPECT_EQ(g_slist_length(filters), 1u);
  auto* filter = filters != nullptr ? GTK_FILE_FILTER(filters->data) : nullptr;
  g_slist_free(filters);
  if (filter != nullptr) {
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Résumé");
  }
  return filter;
}

// The person selects the file and opens it.
bool choose(GtkFileChooserDialog* chooser, const fs::path& file) {
  // The chooser loads the folder in the background, so the selection may not be there when this
  // call returns. Reading the name back until it equals the file keeps the accept from going out
  // too early.
  gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), file.c_str());
  const bool selected = pump_until([&] {
    g_autofree char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    return name != nullptr && file == name;
  });
  // If the file never becomes selected, no response is sent and the chooser stays open.
  if (selected) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  return selected;
}

// Runs pick_file on its own thread, as a task would, and keeps its answer.
class PendingPick {
 public:
  // The dialog is held by reference and must outlive this object; the request is moved into the
  // thread.
  PendingPick(FileDialog& dialog, OpenFileRequest request)
      : thread_([this, &dialog, request = std::move(request)]() mutable {
          // The answer is stored before done_ is set, so a reader that has seen done_ true can
          // read it without a lock.
          answer_ = dialog.pick_file(std::move(request));
          done_ = true;
        }) {}
  // A test that stopped early cancels the dialog, so the thread can end.
  ~PendingPick() {
    // The jthread joins right after this body, and a join during an open pick would block the loop
    // the pick needs. Looking for a chooser on every turn also catches one that appears only after
    // destruction has begun.
    pump_until([this] {
      if (GtkFileChooserDialog* chooser = showing_chooser())
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
      return done();
    });
  }
  PendingPick(const PendingPick&) = delete;
  PendingPick& operator=(const PendingPick&) = delete;

  bool done() const { return done_; }
  // Call this only after done() has given true; before that the optional may be empty or in the
  // middle of being written.
  const Answer& answer() const { return *answer_; }

 private:
  std::optional<Answer> answer_;
  std::atomic<bool> done_{false};
  // Declared last, so the thread starts after the members it writes exist and is joined before
  // they are destroyed.
  std::jthread thread_;
};

const OpenFileRequest kResumeRequest{
    .title = "Add a résumé", .filters = {FileFilter{.name = "Résumé", .extensions = {"pdf", "docx"}}}};

// Uses one dialog object for both picks, so the second also shows that the first left nothing
// behind. A failed ASSERT returns from this function only, and the caller still requests the exit
// that ends the loop.
void answer_twice(GtkFileDialog& dialog, const fs::path& resume) {
  // The main thread can't wait for the person.
  const Answer on_main = dialog.pick_file(kResumeRequest);
  ASSERT_FALSE(on_main.has_value());
  EXPECT_NE(on_main.error().find("main thread"), std::string::npos);

  {
    PendingPick pick(dialog, kResumeRequest);
    GtkFileChooserDialog* chooser = nullptr;
    ASSERT_TRUE(pump_until([&] { return (chooser = showing_chooser()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Add a résumé");
    GtkFileFilter* filter = only_filter(chooser);
    ASSERT_NE(filter, nullptr);
    // Extensions match in any letter case; other files are not offered.
    EXPECT_TRUE(filter_accepts(filter, "CV Final.PDF"));
    EXPECT_TRUE(filter_accepts(filter, "cv.Docx"));
    EXPECT_FALSE(filter_accepts(filter, "notes.txt"));
    // Only the last extension counts, so a .pdf in the middle of the name doesn't qualify.
    EXPECT_FALSE(filter_accepts(filter, "cv.pdf.txt"));
    EXPECT_FALSE(pick.done());

    ASSERT_TRUE(choose(chooser, resume));
    ASSERT_TRUE(pump_until([&] { return pick.done(); }));
    ASSERT_TRUE(pick.answer().has_value()) << pick.answer().error();
    EXPECT_EQ(*pick.answer(), std::optional<fs::path>(resume));
  }
  {
    PendingPick pick(dialog, kResumeRequest);
    GtkFileChooserDialog* chooser = nullptr;
    ASSERT_TRUE(pump_until([&] { return (chooser = showing_chooser()) != nullptr; }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([&] { return pick.done(); }));
    ASSERT_TRUE(pick.answer().has_value()) << pick.answer().error();
    // Cancelling is not an error: the result holds a value, and that value is an empty optional.
    EXPECT_EQ(*pick.answer(), std::nullopt);
  }
}

TEST(GtkFileDialog, HandsTheChosenFileToTheWaitingTaskAndNothingWhenCancelled) {
  const fs::path folder = fs::path(OMBREL_TEST_BINARY_DIR) / fmt::format("dialog-{}", ::getpid());
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path resume = folder / "CV Final.PDF";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // chooser looks for it.
  std::ofstream(resume) << "%PDF-1.4\n";

  GtkWindowShell shell(dialog_test_options());
  GtkFileDialog dialog(shell);
  ShellHandlers handlers;
  handlers.setup = [&]() -> Status {
    answer_twice(dialog, resume);
    shell.request_exit(0);
    return {};
  };
  const auto code = shell.run(std::move(handlers));
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_EQ(*code, 0);
  fs::remove_all(folder);
}

// Adding a résumé from the tray or the panel, on the real dialog: the worker's own filter, the person's
// choice, and the added file in the kit.
class DialogResumeHost final : public worker::ResumeHost {
 public:
  DialogResumeHost(FileDialog& dialog, core::Guarded<worker::WorkerState>& state)
      : dialog_(dialog), state_(state) {}
  core::Guarded<worker::WorkerState>& state() override { return state_; }
  std::filesystem::path work_root() override { return state_.lock()->data_dir / "work"; }
  void push_state() override {}
  FileDialog& file_dialog() override { return dialog_; }
  // Keeps the job instead of sending it, so the test can check what would have been uploaded.
  void start_upload(const worker::PairedWork&, worker::ResumeUploadJob job) override {
    uploads.push_back(std::move(job));
  }
  void requeue_resume_parks(const worker::PairedWork& work) override {
    worker::requeue_resume_parks(work, worker::refresh_needs_you_list);
  }
  // A default stop token has no source behind it, so a stop is never requested.
  std::stop_token stop_token() override { return {}; }
  std::vector<worker::ResumeUploadJob> uploads;

 private:
  FileDialog& dialog_;
  core::Guarded<worker::WorkerState>& state_;
};

TEST(GtkFileDialog, AddsAResumeThePersonPicks) {
  const fs::path folder = fs::path(OMBREL_TEST_BINARY_DIR) / fmt::format("dialog-add-{}", ::getpid());
  fs::remove_all(folder);
  fs::create_directories(folder / "picked");
  const fs::path resume = folder / "picked" / "Cover Notes.TXT";
  std::ofstream(resume) << "plain résumé";

  fakes::FakeBackend backend;
  backend.reply(api::edge_path(api::kResumeFunction),
                {.body = R"({"id":"r1","name":"Cover Notes.TXT","version":1,"sha256":"s","format":"txt"})"});
  auto api = api::make_api_client(backend.base_url(), std::string("device-token"), std::nullopt,
                                  api::make_http_client(api::shared_http_settings()).value(),
                                  std::make_shared<api::ApiServices>());
  core::Guarded<worker::WorkerState> state(
      worker::new_state(config::Config{}, api, core::real_clock(), folder));

  GtkWindowShell shell(dialog_test_options());
  GtkFileDialog dialog(shell);
  DialogResumeHost host(dialog, state);
  // The outer optional tells whether the add returned at all; the inner one is its result,
  // expected to be empty on success.
  std::optional<std::optional<std::string>> outcome;
  std::atomic<bool> done{false};
  ShellHandlers handlers;
  handlers.setup = [&]() -> Status {
    std::jthread adding([&] {
      outcome = worker::add_resume_from_dialog(host);
      done = true;
    });
    GtkFileChooserDialog* chooser = nullptr;
    EXPECT_TRUE(pump_until([&] { return (chooser = showing_chooser()) != nullptr; }));
    // The setup handler returns a Status, so ASSERT can't be used in it and a missing chooser has
    // to be skipped by hand.
    if (chooser != nullptr) {
      if (GtkFileFilter* filter = only_filter(chooser)) {
        // Unlike kResumeRequest above, the worker's own filter also takes txt.
        EXPECT_TRUE(filter_accepts(filter, "Cover Notes.TXT"));
        EXPECT_TRUE(filter_accepts(filter, "cv.pdf"));
        EXPECT_TRUE(filter_accepts(filter, "cv.docx"));
        EXPECT_FALSE(filter_accepts(filter, "cv.rtf"));
      }
      EXPECT_TRUE(choose(chooser, resume));
    }
    // The add must finish while the loop is still pumped, because its thread is joined when setup
    // returns.
    EXPECT_TRUE(pump_until([&] { return done.load(); }));
    shell.request_exit(0);
    return {};
  };
  const auto code = shell.run(std::move(handlers));
  ASSERT_TRUE(code.has_value()) << code.error();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_EQ(state.lock()->resumes.kit.size(), 1u);
  // An ASSERT, because the next line indexes the first upload.
  ASSERT_EQ(host.uploads.size(), 1u);
  EXPECT_EQ(host.uploads[0].format, "txt");
  // The picked file lies in another folder, so a file here was put there by the add, under its own
  // name and letter case.
  EXPECT_TRUE(fs::exists(folder / "resumes" / "Cover Notes.TXT"));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace ombrel::platform
