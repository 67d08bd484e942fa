// File helpers shared by the résumé, panel and runner code: listing a folder's regular files, hashing a
// file, and finding a résumé file by the SHA-256 of its content.
#pragma once

#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/pick.hpp"

namespace ombrel::worker {

// A lazy, single-pass sequence of the paths of the regular files of one opened folder listing (a link
// counts when it leads to a regular file). Entries that cannot be read are skipped.
class RegularFiles {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::filesystem::path;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::filesystem::path*;
    using reference = const std::filesystem::path&;

    iterator() = default;
    explicit iterator(RegularFiles* owner) : owner_(owner) {}
    reference operator*() const { return owner_->current_; }
    pointer operator->() const { return &owner_->current_; }
    iterator& operator++() {
      owner_->advance();
      return *this;
    }
    void operator++(int) { owner_->advance(); }
    bool operator==(const iterator& other) const { return at_end() == other.at_end(); }

   private:
    bool at_end() const { return owner_ == nullptr || owner_->ended_; }
    RegularFiles* owner_ = nullptr;
  };

  explicit RegularFiles(std::filesystem::directory_iterator listing);
  RegularFiles(const RegularFiles&) = delete;
  RegularFiles& operator=(const RegularFiles&) = delete;

  iterator begin() {
    if (!started_) {
      started_ = true;
      advance();
    }
    return iterator(this);
  }
  iterator end() { return iterator(); }

 private:
  void advance();

  std::filesystem::directory_iterator listing_;
  std::filesystem::path current_;
  bool started_ = false;
  bool ended_ = false;
};

// The regular files of an opened folder listing; the caller opens the folder and decides what a folder
// that cannot be opened means.
RegularFiles list_files(std::filesystem::directory_iterator listing);

// Bytes as lower-case hexadecimal text, two digits a byte, high half first.
std::string hex_lower(std::span<const unsigned char> bytes);
std::string hex_lower(std::string_view bytes);

// The SHA-256 of the file's whole content as 64 lower-case hexadecimal digits; nothing when it can't be read.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);

// A file of `resumes_dir` whose content has the given digest (compared exactly). Files are tried in
// byte order of their names; a match named `preferred_name` wins at once, else the first match.
std::optional<std::filesystem::path> find_resume_by_sha256(const std::filesystem::path& resumes_dir,
                                                           std::string_view sha256_hex,
                                                           std::string_view preferred_name);
// The same in the data directory's "resumes".
std::optional<std::filesystem::path> find_resume_by_sha256(std::string_view sha256_hex,
                                                           std::string_view preferred_name = {});

// Whether a résumé file of the kit is in `resumes_dir`: the first chosen rendition alone counts, or
// every rendition when none is chosen.
bool resume_on_disk(const std::filesystem::path& resumes_dir, std::span<const records::ResumeRendition> kit);
// The same rule over digests known already: `on_disk` tells whether a file with that digest is there.
bool kit_resume_among(std::span<const records::ResumeRendition> kit,
                      const std::function<bool(const std::string&)>& on_disk);
// The same in the data directory's "resumes".
bool resume_on_disk(std::span<const records::ResumeRendition> kit);

}  // namespace ombrel::worker
