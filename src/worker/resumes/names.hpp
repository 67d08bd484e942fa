// The names the résumé code gives to folders and files from texts that come from outside: rendition and
// workshop ids, the account's display names, picked and downloaded file names.
//
//   sanitised_id("a/b:ç")               "a_b__"   ASCII letters, digits and "-" kept, one "_" a character
//   upload_folder_name(id)              the staging folder of a rendition under "upload"
//   upload_display_name(name, ext)      the clean name a job site shows the employer ("My CV.pdf")
//   clean_extension(file)               "pdf" from "résumé (2).PDF"
//   workshop_file_name(name)            the file a workshop document or a download is written to
//   fit_file_name(stem, suffix)         stem cut on a character boundary so that stem + suffix fits 255 bytes
//
// No name made here is empty, ".", "..", holds a "/" or a NUL byte, or is longer than a Linux file name
// may be (255 bytes).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::worker {

// The longest file name the file system takes, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Every ASCII letter, ASCII digit and "-" kept, every other character (bytes that are not UTF-8 count one
// per broken sequence) replaced by one "_". May be empty; never longer than the id's characters.
std::string sanitised_id(std::string_view id);

// The sanitised id, "unnamed" when that is empty. An id whose sanitised form passes 255 bytes keeps its
// first 238 characters and gets "_" and 16 hex digits of the id's SHA-256, so two long ids stay apart.
std::string upload_folder_name(std::string_view id);

// The file's extension for a staged copy: the text after the last "." of the name (a dot that is not the
// first character), when valid UTF-8, with only its ASCII letters and digits kept, in lower case.
std::string clean_extension(const std::filesystem::path& file);

// The display name of a staged copy, built from the rendition's name and the clean extension of its file:
// folders in front dropped, "..", control and reserved characters removed, a known document extension
// replaced by the file's own, device names and empty names turned into "Resume", at most 120 characters
// and 255 bytes.
std::string upload_display_name(std::string_view name, std::string_view extension);

// The account's name for a workshop document or a download: NUL, "/" and "\" replaced by "_"; empty,
// blank, "." and ".." give "Resume.docx"; cut to 255 bytes with the extension kept, or without it when
// it leaves no room, and "Resume.docx" when the cut leaves only "." or "..".
std::string workshop_file_name(std::string_view name);

// `stem` + `suffix`, the stem cut on a UTF-8 character boundary so the whole fits in 255 bytes. A suffix
// that leaves no room for one character of the stem is dropped instead.
std::string fit_file_name(std::string_view stem, std::string_view suffix);

// The extension of the file's name in ASCII lower case; nothing when it has none, an empty one, or one
// that is not UTF-8.
std::optional<std::string> lower_extension(const std::filesystem::path& file);

// The parts of a file name around its last ".": a name whose only "." is its first character, or that
// has none, has no extension. ".." has neither.
struct NameParts {
  std::string stem;
  std::string extension;
  bool has_extension = false;
};
NameParts split_file_name(std::string_view name);

}  // namespace ombrel::worker
