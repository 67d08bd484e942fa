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

#include "fakes/platform/main_loop.hpp"
#include "platform/gtk/gtk_window_shell.hpp"
#include "platform/services/gtk_file_dialog.hpp"

namespace ombrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::pump_until;
using Answer = Result<std::optional<fs::path>>;

ShellOptions dialog_test_options() {
  ShellOptions options;
  options.application_id = fmt::format("com.ombrel.worker.test.dialog.p{}", ::getpid());
  return options;
}

// The file chooser the dialog put on screen, if one is showing.
GtkFileChooserDialog* showing_chooser() {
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
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info) != FALSE;
}

// Runs pick_file on its own thread, as a task would, and keeps its answer.
class PendingPick {
 public:
  PendingPick(FileDialog& dialog, OpenFileRequest request)
      : thread_([this, &dialog, request = std::move(request)]() mutable {
          answer_ = dialog.pick_file(std::move(request));
          done_ = true;
        }) {}
  // A test that stopped early cancels the dialog, so the thread can end.
  ~PendingPick() {
    pump_until([this] {
      if (GtkFileChooserDialog* chooser = showing_chooser())
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
      return done();
    });
  }
  PendingPick(const PendingPick&) = delete;
  PendingPick& operator=(const PendingPick&) = delete;

  bool done() const { return done_; }
  const Answer& answer() const { return *answer_; }

 private:
  std::optional<Answer> answer_;
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

const OpenFileRequest kResumeRequest{
    .title = "Add a résumé", .filters = {FileFilter{.name = "Résumé", .extensions = {"pdf", "docx"}}}};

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
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
    ASSERT_EQ(g_slist_length(filters), 1u);
    auto* filter = GTK_FILE_FILTER(filters->data);
    g_slist_free(filters);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Résumé");
    // Extensions match in any letter case; other files are not offered.
    EXPECT_TRUE(filter_accepts(filter, "CV Final.PDF"));
    EXPECT_TRUE(filter_accepts(filter, "cv.Docx"));
    EXPECT_FALSE(filter_accepts(filter, "notes.txt"));
    EXPECT_FALSE(filter_accepts(filter, "cv.pdf.txt"));
    EXPECT_FALSE(pick.done());

    // The person picks the file and opens it.
    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), resume.c_str());
    ASSERT_TRUE(pump_until([&] {
      g_autofree char* selected = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
      return selected != nullptr && resume == selected;
    }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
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
    EXPECT_EQ(*pick.answer(), std::nullopt);
  }
}

TEST(GtkFileDialog, HandsTheChosenFileToTheWaitingTaskAndNothingWhenCancelled) {
  const fs::path folder = fs::path(OMBREL_TEST_BINARY_DIR) / fmt::format("dialog-{}", ::getpid());
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path resume = folder / "CV Final.PDF";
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

}  // namespace
}  // namespace ombrel::platform
