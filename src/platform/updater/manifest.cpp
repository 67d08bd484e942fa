/*
 * Turns the feed's JSON into one offer for this platform, or into the first reason to refuse it.
 * read_manifest parses the text, then checks version, date, platform entry and address in turn,
 * and hands the signature text on unparsed. The address helpers read the URL through libcurl's
 * parser and treat one it rejects as not allowed or without a name. check_trusted_comment is a
 * separate step for later, once the comment's own signature has been verified.
 */
#include "platform/updater/manifest.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "core/json/json.hpp"
#include "core/time/rfc3339.hpp"
#include "platform/updater/version.hpp"

namespace ombrel::platform {
namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
  void operator()(char* text) const { curl_free(text); }
};

// libcurl allocates the part and leaves freeing it to the caller, so the owner is set up before
// the copy, which may throw. A part the URL lacks comes back as nullopt.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return std::nullopt;
  const std::unique_ptr<char, TextFree> owned(raw);
  return std::string(raw);
}

bool loopback(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The views point into the given text, which must outlive them. Runs of separators give no empty
// fields.
std::vector<std::string_view> fields_of(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto start = text.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const auto end = text.find_first_of(" \t", start);
    fields.push_back(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    at = end == std::string_view::npos ? text.size() : end;
  }
  return fields;
}

}  // namespace

bool download_url_allowed(std::string_view url) {
  const std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed) return false;
  // libcurl needs a terminated string, which a view does not promise. With no flags set, an
  // address without a scheme is refused rather than completed.
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  const auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  const auto host = url_part(parsed.get(), CURLUPART_HOST);
  if (!scheme || !host) return false;
  return *scheme == "https" || (*scheme == "http" && loopback(*host));
}

std::string package_file_name(std::string_view url) {
  const std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  const std::string text(url);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
  const auto path = url_part(parsed.get(), CURLUPART_PATH).value_or("");
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<AvailableUpdate> read_manifest(std::string_view text) {
  auto manifest = json::read<ReleaseManifest>(text);
  if (!manifest) return failure(fmt::format("the release manifest is not valid: {}", manifest.error()));
  if (!parse_version(manifest->version)) {
    return failure(fmt::format("the release manifest's version \"{}\" is not a version", manifest->version));
  }
  if (manifest->pub_date && !core::parse_rfc3339(*manifest->pub_date)) {
    return failure("the release manifest's date is not an RFC 3339 time");
  }
  const auto entry = manifest->platforms.find(std::string(kUpdatePlatform));
  if (entry == manifest->platforms.end()) {
    return failure(fmt::format("the release manifest has no {} package", kUpdatePlatform));
  }
  const ManifestPackage& package = entry->second;
  if (!download_url_allowed(package.url)) {
    return failure("the package address is not an https address");
  }
  if (package_file_name(package.url).empty()) return failure("the package address names no file");
  return AvailableUpdate{manifest->version, manifest->notes, manifest->pub_date.value_or(""), package.url,
                         package.signature};
}

Status check_trusted_comment(std::string_view comment, std::string_view file_name, std::string_view version) {
  std::optional<std::string_view> file;
  std::optional<std::string_view> signed_version;
  for (const auto field : fields_of(comment)) {
    // Returns false only for a repeated key; a field with another key passes through untouched.
    const auto take = [&field](std::string_view key, std::optional<std::string_view>& slot) {
      if (!field.starts_with(key)) return true;
      if (slot) return false;  // named twice: which one would count?
      slot = field.substr(key.size());
      return true;
    };
    if (!take("file:", file) || !take("version:", signed_version)) {
      return failure("the package signature names its file or version twice");
    }
  }
  // An absent field leaves the optional empty, which equals no name, so a comment without "file:"
  // fails here; the version test below works alike. Both compare exact text.
  if (file != file_name) {
    return failure(
        fmt::format("the package signature is for \"{}\", not \"{}\"", file.value_or(""), file_name));
  }
  if (signed_version != version) {
    return failure(fmt::format("the package signature is for version \"{}\", not \"{}\"",
                               signed_version.value_or(""), version));
  }
  return {};
}

}  // namespace ombrel::platform
