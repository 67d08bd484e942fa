// Feeds arbitrary names and ids from the account to the rules that turn them into résumé and workshop
// file and folder names. Whatever the input, a name made there must be one the file system takes as a
// name inside its folder: never empty, "." or "..", no "/" or NUL byte, at most 255 bytes, and UTF-8
// when the input was.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/encoding/utf8.hpp"
#include "worker/resumes/names.hpp"

namespace {

using namespace ombrel;

void require(bool condition) {
  if (!condition) std::abort();
}

void require_file_name(std::string_view name, bool utf8_expected) {
  require(!name.empty());
  require(name != "." && name != "..");
  require(name.find('/') == std::string_view::npos);
  require(name.find('\0') == std::string_view::npos);
  require(name.size() <= worker::kMaxFileNameBytes);
  if (utf8_expected) require(core::is_valid_utf8(name));
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void check_workshop_name(std::string_view name) {
  const std::string file = worker::workshop_file_name(name);
  // Bytes that are not UTF-8 are replaced, so the name is UTF-8 whatever came in.
  require_file_name(file, true);
  require(file.find('\\') == std::string::npos);
}

void check_display_name(std::string_view name, std::string_view picked_file) {
  // The extension a staged copy gets comes from the file's own name.
  const std::string extension = worker::clean_extension(std::filesystem::path(std::string(picked_file)));
  for (char c : extension) require(is_ascii_alnum(c) && !(c >= 'A' && c <= 'Z'));
  const std::string display = worker::upload_display_name(name, extension);
  require_file_name(display, core::is_valid_utf8(name));
  // An extension that leaves room for one character of the name is kept.
  if (!extension.empty() && extension.size() <= worker::kMaxFileNameBytes - 5)
    require(display.ends_with("." + extension));
}

void check_ids(std::string_view id) {
  const std::string sanitised = worker::sanitised_id(id);
  for (char c : sanitised) require(is_ascii_alnum(c) || c == '-' || c == '_');
  const std::string folder = worker::upload_folder_name(id);
  require_file_name(folder, true);
  require(worker::upload_folder_name(id) == folder);
}

void check_split(std::string_view name) {
  const worker::NameParts parts = worker::split_file_name(name);
  require((parts.has_extension ? parts.stem + "." + parts.extension : parts.stem) == name);
  if (parts.has_extension) require(!parts.stem.empty());
  if (const auto lower = worker::lower_extension(std::filesystem::path(std::string(name)))) {
    require(!lower->empty() && core::is_valid_utf8(*lower));
  }
}

void check_fit(std::string_view stem, std::string_view suffix) {
  const std::string fitted = worker::fit_file_name(stem, suffix);
  require(fitted.size() <= worker::kMaxFileNameBytes);
  if (core::is_valid_utf8(stem) && core::is_valid_utf8(suffix)) require(core::is_valid_utf8(fitted));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string first = input.ConsumeRandomLengthString(1024);
  const std::string second = input.ConsumeRemainingBytesAsString();
  for (const std::string_view text : {std::string_view(first), std::string_view(second)}) {
    check_workshop_name(text);
    check_ids(text);
    check_split(text);
  }
  check_display_name(first, second);
  check_fit(first, second);
  return 0;
}
