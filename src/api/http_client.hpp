// The one HTTP client of the process, behind a small transport interface that tests may replace.
//
// `make_http_client` builds the libcurl implementation: connections are kept and reused between
// requests (a pool of handles, each keeping its own connections), TLS against the system's trust
// store, connect time-out 10 s, whole request 45 s, redirects never followed (a 3xx is an answer
// like any other), and only https, or plain http to a loopback address. No header is ever logged;
// the header lines handed to the library are zeroed once the request is done.
//
// A transfer sleeps until its socket or one of the library's own timers has something to do, however
// long the server holds the answer (a 25 s long poll costs no wake-ups of its own), and ends at once when
// the caller's stop is requested: a request not yet sent is not sent, one under way is abandoned (its
// connection closed), and the failure says `stopped`.
//
// Each send puts its request on the wire at most once: when a reused connection closes without an
// answer, the library would quietly send the request again on a new one; that second send is refused
// and the failure goes back to the caller, whose own attempt policy decides (a single-attempt call
// must never reach the backend twice). A reply body is read only up to the request's `max_body`: past
// it the transfer is aborted and the answer comes back marked `body_over_limit`, without its body.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::api {

struct HttpHeader {
  std::string name;
  std::string value;
};

// What a reply body may hold when the caller names no limit of its own.
inline constexpr std::size_t kDefaultMaxBody = 4 * 1024 * 1024;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<HttpHeader> headers = {};
  std::string body = {};
  // The largest reply body this call can legitimately get.
  std::size_t max_body = kDefaultMaxBody;

  bool has_header(std::string_view name) const;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  // Empty when the body was over the limit.
  std::string body;
  // The body was larger than the request's max_body; reading stopped there.
  bool body_over_limit = false;
};

// What went wrong when no usable answer came back.
enum class TransportKind : std::uint8_t {
  Timeout,  // connect or whole-request time-out
  Connect,  // could not connect (refused, unresolvable, unreachable)
  Decode,   // the answer could not be decoded
  Other,
};

struct TransportFailure {
  TransportKind kind = TransportKind::Other;
  // True when the status line had arrived and the body then failed to arrive in full.
  bool while_reading_body = false;
  // The caller's stop ended the transfer (or kept it from starting): no failure of the network.
  bool stopped = false;
  // The library's own wording, for debugging; never holds a header or a body.
  std::string detail;
};

// Zeroes the header values and the body of a request once it is sent: they may carry a secret (the
// device token, a pairing code) that must not linger in freed memory.
void wipe_request(HttpRequest& request);

// "timeout", "connect", "decode" or "other".
std::string_view transport_error_kind(const TransportFailure& failure);

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends one request and reads the whole answer, unless `stop` is requested first. Safe to call from many
  // threads at once.
  virtual std::expected<HttpResponse, TransportFailure> send(const HttpRequest& request,
                                                             const std::stop_token& stop) = 0;
  // The same with no stop.
  std::expected<HttpResponse, TransportFailure> send(const HttpRequest& request) {
    return send(request, std::stop_token());
  }
};

struct HttpClientSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{45'000};
};

// Builds the libcurl client; the error text says why it could not be built.
std::expected<std::shared_ptr<HttpTransport>, std::string> make_http_client(HttpClientSettings settings);

// Whether a request may go to this URL: https anywhere, plain http only to a loopback host
// (localhost, 127.0.0.0/8, ::1). Anything else, unparsable URLs included, is refused.
bool url_allowed(std::string_view url);

}  // namespace ombrel::api
