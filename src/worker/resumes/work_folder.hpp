// Work folders of the transfer and workshop tasks, in a private temporary folder of ours: never a
// predictable name in the shared /tmp, never a name built from an outside id unchecked.
//
//   auto root = private_temp_root(data_dir);          // $XDG_RUNTIME_DIR/ombrel, else DATA/tmp; 0700
//   auto folder = WorkFolder::open(root, "ombrel-workshop-", id, "-inplace");
//   ... write into folder->path() ...                 // removed with its content when dropped
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ombrel::worker {

// Where work folders go: "ombrel" in $XDG_RUNTIME_DIR when that is an absolute path to a folder of
// ours, else "tmp" in the data directory. Only names the place; `WorkFolder::open` makes it.
std::filesystem::path private_temp_root(const std::filesystem::path& data_dir);

// The folder exists, is a real folder (not a link), belongs to this user and is 0700; made so when
// possible. A folder of someone else's, or a file or link in its place, is refused.
std::expected<void, std::error_code> make_private_folder(const std::filesystem::path& folder);

// The name part an outside id gives a work folder: its sanitised form, with 8 hex digits of its SHA-256
// after it when sanitising changed it, so two ids never share a folder.
std::string work_folder_token(std::string_view id);

class WorkFolder {
 public:
  // prefix + token(id) + suffix inside `root`, made private with its parents; an existing folder of that
  // name is reused.
  static std::expected<WorkFolder, std::error_code> open(const std::filesystem::path& root,
                                                         std::string_view prefix, std::string_view id,
                                                         std::string_view suffix = {});

  WorkFolder(WorkFolder&& other) noexcept;
  WorkFolder& operator=(WorkFolder&& other) noexcept;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  // Removes the folder with everything in it (checked to lie inside the root first).
  ~WorkFolder();

  const std::filesystem::path& path() const { return path_; }
  // Removes it now.
  void remove();

 private:
  WorkFolder(std::filesystem::path root, std::filesystem::path path)
      : root_(std::move(root)), path_(std::move(path)) {}
  std::filesystem::path root_;
  std::filesystem::path path_;
};

}  // namespace ombrel::worker
