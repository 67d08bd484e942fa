/*
 * Decides which addresses may reach the platform's opener, and passes on those that may. One fixed
 * address is accepted on an exact match; the others are screened for control characters, parsed by
 * libcurl and judged by scheme and host.
 */
#include "lib/external_url.hpp"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace ombrel::lib {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Frees text that libcurl allocated. curl_free accepts null, so a holder that was never filled
// needs no check.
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

// The scheme and host of an absolute URL, both lower case; nothing when it does not parse.
bool scheme_and_host(std::string_view url, std::string& scheme, std::string& host) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return false;
  const std::string text(url);
  // With no flags set, libcurl refuses text without a scheme instead of guessing one.
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  CurlText raw_scheme;
  CurlText raw_host;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw_scheme.text, 0) != CURLUE_OK) return false;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw_host.text, 0) != CURLUE_OK) return false;
  scheme = lower_ascii(raw_scheme.text);
  host = lower_ascii(raw_host.text);
  return true;
}

}  // namespace

bool is_allowed_external_url(std::string_view url) {
  if (url == kChromeDownloadUrl) return true;
  // Control characters and spaces never belong in an address we open.
  for (const char c : url) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  std::string scheme;
  std::string host;
  if (!scheme_and_host(url, scheme, host)) return false;
  if (scheme != "https") return false;
  // The whole host must match: a longer name that merely ends in the allowed one is refused.
  return host == kWebAppHost || host == std::string("www.").append(kWebAppHost);
}

std::expected<void, std::string> open_external_url(std::string_view url, platform::Opener& opener) {
  if (!is_allowed_external_url(url)) return std::unexpected(std::string(kRefusedUrlError));
  return opener.open_url(url);
}

}  // namespace ombrel::lib
