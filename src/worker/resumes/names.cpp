/*
 * Text from outside is decoded to code points where rules apply to characters, filtered, and
 * encoded again, while the file system's limit is checked in bytes. Display and workshop names
 * both go through fit_file_name for that limit; staging folder names are plain ASCII and are
 * shortened with a hash instead. The functions share no state and can be called in any order.
 */
#include "worker/resumes/names.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/crypto/digest.hpp"
#include "core/encoding/hex.hpp"
#include "core/encoding/utf8.hpp"

namespace ombrel::worker {
namespace {

constexpr std::string_view kFallbackWorkshopName = "Resume.docx";
constexpr std::size_t kDisplayNameChars = 120;
// 238 kept characters, "_" and 16 digits make exactly 255 bytes.
constexpr std::size_t kLongIdKeptChars = 238;
constexpr std::size_t kLongIdHashDigits = 16;

using core::decode_utf8;
using core::encode_utf8;
using core::is_white_space;

// The result is a view into the caller's text, which must outlive it.
std::u32string_view trim(std::u32string_view text) {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

std::u32string_view trim_trailing_dots_and_blanks(std::u32string_view text) {
  while (!text.empty() && (text.back() == U'.' || is_white_space(text.back()))) text.remove_suffix(1);
  return text;
}

bool is_ascii_alnum(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

char32_t ascii_lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; }
char32_t ascii_upper(char32_t c) { return c >= U'a' && c <= U'z' ? c - (U'a' - U'A') : c; }

bool equal_ignoring_ascii_case(std::u32string_view a, std::u32string_view b) {
  // The size test comes first because this std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char32_t x, char32_t y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Limits what may be cut off a display name: "CV v1.2" keeps its ".2", as "2" is not on the list.
bool is_document_extension(std::u32string_view extension) {
  static constexpr std::array<std::u32string_view, 8> kKnown = {U"md",  U"pdf", U"doc",  U"txt",
                                                                U"rtf", U"odt", U"docx", U"pages"};
  return std::any_of(kKnown.begin(), kKnown.end(),
                     [&](std::u32string_view known) { return equal_ignoring_ascii_case(extension, known); });
}

// Names that some file systems and job sites refuse as a file's base name.
bool is_device_name(std::u32string_view base) {
  std::u32string upper(base);
  std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
  if (upper == U"CON" || upper == U"PRN" || upper == U"AUX" || upper == U"NUL") return true;
  // Exactly four characters: "com1" matches, "COM10" and "COM0" do not.
  return upper.size() == 4 && (upper.starts_with(U"COM") || upper.starts_with(U"LPT")) && upper[3] >= U'1' &&
         upper[3] <= U'9';
}

bool is_dropped_from_display(char32_t c) {
  // Control characters, including DEL and the range 128 to 159.
  if (c < 32 || (c >= 127 && c <= 159)) return true;
  return c == U'"' || c == U'*' || c == U':' || c == U'<' || c == U'>' || c == U'?' || c == U'|';
}

// Not blank, and not a name that means the folder itself or its parent.
bool usable_file_name(std::string_view name) {
  return name != "." && name != ".." && !trim(decode_utf8(name)).empty();
}

}  // namespace

std::string sanitised_id(std::string_view id) {
  std::string out;
  for (char32_t c : decode_utf8(id)) out += is_ascii_alnum(c) || c == U'-' ? static_cast<char>(c) : '_';
  return out;
}

std::string upload_folder_name(std::string_view id) {
  std::string name = sanitised_id(id);
  if (name.empty()) return "unnamed";
  if (name.size() <= kMaxFileNameBytes) return name;
  // Hashes the id as given, not its sanitised form, so long ids that differ only in replaced
  // characters still get different names.
  const auto digest = core::sha256(id);
  // The sanitised form is ASCII, so this cut can't split a character.
  name.resize(kLongIdKeptChars);
  return name + "_" + core::hex_lower(digest).substr(0, kLongIdHashDigits);
}

NameParts split_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  // "cv.tar.gz" splits into "cv.tar" and "gz", and ".profile" stays whole. "cv." counts as having
  // an extension, an empty one, so callers that need text there must test for it.
  if (name == ".." || dot == std::string_view::npos || dot == 0)
    return NameParts{std::string(name), {}, false};
  return NameParts{std::string(name.substr(0, dot)), std::string(name.substr(dot + 1)), true};
}

std::optional<std::string> lower_extension(const std::filesystem::path& file) {
  NameParts parts = split_file_name(file.filename().native());
  if (!parts.has_extension || parts.extension.empty() || !core::is_valid_utf8(parts.extension))
    return std::nullopt;
  // Bytes of multi-byte characters lie outside A to Z and pass unchanged.
  for (char& c : parts.extension) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  // A member of a local is not moved implicitly on return.
  return std::move(parts.extension);
}

std::string clean_extension(const std::filesystem::path& file) {
  const NameParts parts = split_file_name(file.filename().native());
  if (!parts.has_extension || !core::is_valid_utf8(parts.extension)) return {};
  std::string out;
  for (char c : parts.extension) {
    // Filtering byte by byte drops non-ASCII characters whole; "PDF~1" gives "pdf1", and an
    // extension with no letter or digit gives an empty string.
    if (is_ascii_alnum(static_cast<unsigned char>(c)))
      out += static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  }
  return out;
}

// With extension "pdf", "C:\docs\..My: CV.docx" loses its folders, then ".." and ":", leaving "My
// CV.docx"; "docx" is a known extension, so the result is "My CV.pdf".
std::string upload_display_name(std::string_view name, std::string_view extension) {
  std::u32string text = decode_utf8(name);
  // Only the last part of a path.
  if (const auto slash = text.find_last_of(U"/\\"); slash != std::u32string::npos) text.erase(0, slash + 1);
  // Every ".." pair, scanned from the start.
  std::u32string kept;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both dots of a pair are skipped, so "a...b" becomes "a.b".
    if (text[i] == U'.' && i + 1 < text.size() && text[i + 1] == U'.') {
      ++i;
      continue;
    }
    if (!is_dropped_from_display(text[i])) kept += text[i];
  }
  std::u32string_view clean = trim(kept);
  while (!clean.empty() && clean.front() == U'.') clean.remove_prefix(1);
  // Removing leading dots can expose a blank, as in ". CV".
  clean = trim(clean);

  const std::u32string wanted = decode_utf8(extension);
  std::u32string_view base = clean;
  if (const auto dot = clean.rfind(U'.'); dot != std::u32string_view::npos && dot + 1 < clean.size()) {
    const std::u32string_view after = clean.substr(dot + 1);
    if (equal_ignoring_ascii_case(after, wanted) || is_document_extension(after))
      base = trim(clean.substr(0, dot));
  }
  const std::u32string suffix = extension.empty() ? std::u32string() : U"." + wanted;

  base = trim_trailing_dots_and_blanks(base);
  // Tested once the extension is off, so "con.pdf" becomes "Resume.pdf".
  if (base.empty() || is_device_name(base)) base = U"Resume";
  // ".pdf" leaves 116 characters for the base; a suffix of 120 or more still leaves one.
  const std::size_t room = suffix.size() < kDisplayNameChars ? kDisplayNameChars - suffix.size() : 1;
  // The cut can end just after a blank or dot, hence the second trim.
  base = trim_trailing_dots_and_blanks(base.substr(0, std::max<std::size_t>(room, 1)));
  // The character limit doesn't ensure the byte limit: 116 three-byte characters take 348 bytes,
  // so with ".pdf" 83 of them remain.
  return fit_file_name(encode_utf8(base), encode_utf8(suffix));
}

std::string workshop_file_name(std::string_view name) {
  std::string out = core::to_utf8_lossy(name);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\0' || c == '/' || c == '\\'; }, '_');
  // Tested after the replacement, so "/" has already become "_" and is kept as a name.
  if (!usable_file_name(out)) return std::string(kFallbackWorkshopName);
  if (out.size() <= kMaxFileNameBytes) return out;
  const NameParts parts = split_file_name(out);
  std::string cut =
      parts.has_extension ? fit_file_name(parts.stem, "." + parts.extension) : fit_file_name(out, {});
  // An extension too long to keep leaves only the stem, which may be "." or "..": the folder itself.
  return usable_file_name(cut) ? cut : std::string(kFallbackWorkshopName);
}

std::string fit_file_name(std::string_view stem, std::string_view suffix) {
  // The only path on which an empty stem yields the suffix alone.
  if (stem.size() + suffix.size() <= kMaxFileNameBytes) return std::string(stem) + std::string(suffix);
  // The size test must come first: it keeps the unsigned subtraction after it from wrapping
  // around.
  if (suffix.size() >= kMaxFileNameBytes ||
      core::utf8_prefix_bytes(stem, kMaxFileNameBytes - suffix.size()).empty()) {
    return std::string(core::utf8_prefix_bytes(stem, kMaxFileNameBytes));
  }
  // ".pdf" leaves 251 bytes; a stem of two-byte characters is cut to 250.
  return std::string(core::utf8_prefix_bytes(stem, kMaxFileNameBytes - suffix.size())) + std::string(suffix);
}

}  // namespace ombrel::worker
