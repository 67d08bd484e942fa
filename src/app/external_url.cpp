/*
 * Decides which addresses reach the opener by splitting them with libcurl's URL parser and
 * comparing whole parts, not text prefixes. open_external_url needs one of the two checks to agree
 * and otherwise returns the refusal without calling the opener. An address that does not parse
 * fails both checks; only the download page is compared as text, before parsing.
 */
#include "app/external_url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace ombrel::app {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Owns a string that curl_url_get allocated. When that call fails the pointer stays null, which
// curl_free accepts. Don't copy it: both copies would free the same text.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

struct UrlParts {
  std::string scheme;
  std::string host;
  bool has_user = false;
  bool has_port = false;
};

// The parts of an absolute URL, scheme and host in lower case; nothing when it does not parse or holds a
// space or control character.
std::optional<UrlParts> parse(std::string_view url) {
  for (const char c : url) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters. NUL is refused here too, so c_str() below hands curl the whole
    // address.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return std::nullopt;
  const std::string text(url);
  // With no flags set curl does not guess a scheme, so an address without one fails here.
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  CurlText raw_scheme;
  CurlText raw_host;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw_scheme.text, 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw_host.text, 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts{lower_ascii(raw_scheme.text), lower_ascii(raw_host.text)};
  CurlText user;
  CurlText password;
  parts.has_user = curl_url_get(parsed.get(), CURLUPART_USER, &user.text, 0) == CURLUE_OK ||
                   curl_url_get(parsed.get(), CURLUPART_PASSWORD, &password.text, 0) == CURLUE_OK;
  CurlText port;
  // Without flags only a port written in the address is returned, so an explicit ":443" counts as
  // a port as well.
  parts.has_port = curl_url_get(parsed.get(), CURLUPART_PORT, &port.text, 0) == CURLUE_OK;
  return parts;
}

}  // namespace

bool is_allowed_external_url(std::string_view url) {
  if (url == kChromeDownloadUrl) return true;
  const auto parts = parse(url);
  if (!parts || parts->scheme != "https") return false;
  // The whole host must be equal; a longer name that merely starts or ends with it does not match.
  return parts->host == kWebAppHost || parts->host == std::string("www.").append(kWebAppHost);
}

bool is_job_site_url(std::string_view url, std::span<const std::string> job_site_hosts) {
  const auto parts = parse(url);
  if (!parts || parts->scheme != "https" || parts->has_user || parts->has_port || parts->host.empty())
    return false;
  // parse has lowered the host, so the entries must be in lower case to match.
  return std::find(job_site_hosts.begin(), job_site_hosts.end(), parts->host) != job_site_hosts.end();
}

std::expected<void, std::string> open_external_url(std::string_view url, platform::Opener& opener,
                                                   std::span<const std::string> job_site_hosts) {
  if (!is_allowed_external_url(url) && !is_job_site_url(url, job_site_hosts))
    return std::unexpected(std::string(kRefusedUrlError));
  return opener.open_url(url);
}

}  // namespace ombrel::app
