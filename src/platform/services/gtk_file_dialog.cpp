/*
 * Shows a native file dialog on the main thread while the calling thread sleeps on a future.
 * pick_file() posts a task that builds the dialog, and the response handler fulfils the promise
 * that wakes the caller. Cancelling counts as success with no path; an error text is kept for
 * cases where no usable answer is possible.
 */
#include "platform/services/gtk_file_dialog.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <future>
#include <memory>

#include "platform/glib_handles.hpp"

namespace ombrel::platform {

std::string case_blind_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    // isalpha, tolower and toupper are undefined for negative values, which a plain char may hold.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // Glob characters are escaped to match themselves; digits and the rest pass through, so "7z"
      // gives "*.7[zZ]".
      pattern += '\\';
      pattern += c;
    } else {
      pattern += c;
    }
  }
  return pattern;
}

Result<std::optional<std::filesystem::path>> GtkFileDialog::pick_file(OpenFileRequest request) {
  // The response arrives on the main thread, so waiting there would block the very loop that has
  // to deliver it.
  if (shell_.is_main_thread()) return failure("the file dialog can't be waited for on the main thread");
  using Answer = Result<std::optional<std::filesystem::path>>;
  // Shared with the main thread, so the promise outlives set_value() even if the caller wakes and
  // returns first.
  auto answer = std::make_shared<std::promise<Answer>>();
  auto future = answer->get_future();
  shell_.post_to_main([answer, request = std::move(request)] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    for (const FileFilter& filter : request.filters) {
      GtkFileFilter* gtk_filter = gtk_file_filter_new();
      gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
      for (const auto& extension : filter.extensions) {
        gtk_file_filter_add_pattern(gtk_filter, case_blind_pattern(extension).c_str());
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), gtk_filter);  // takes the filter
    }
    // The C callback carries only a pointer, so a heap copy of the shared_ptr travels with the
    // signal; the handler takes it over and deletes it.
    auto* pending = new std::shared_ptr<std::promise<Answer>>(answer);
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                       std::unique_ptr<std::shared_ptr<std::promise<Answer>>> promise(
                           static_cast<std::shared_ptr<std::promise<Answer>>*>(data));
                       // Any response but ACCEPT leaves this as it is: a success holding no path.
                       Answer outcome = std::optional<std::filesystem::path>();
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GObjectPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native)));
                         GCharPtr path(file ? g_file_get_path(file.get()) : nullptr);
                         // A remote location has no local path; saying so beats a silent cancel.
                         outcome = path ? Answer(std::filesystem::path(path.get()))
                                        : failure("the chosen file is not on this computer");
                       }
                       (*promise)->set_value(std::move(outcome));
                       // Drops the reference from gtk_file_chooser_native_new, which kept the
                       // dialog alive while it was open.
                       g_object_unref(native);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return future.get();
}

}  // namespace ombrel::platform
