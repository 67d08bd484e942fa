/*
 * Sends HTTP requests through libcurl, one transfer per channel, and returns either an answer or a
 * described transport failure. A send checks the URL, takes an idle channel or makes one, sets up
 * the handle, drives the transfer until it ends or a stop wakes it, and puts the channel back for
 * reuse. The callbacks fill a transfer record on the stack of that call and note there why they
 * aborted, which is read before curl's own result code. A mutex guards only the list of idle
 * channels, so transfers run in parallel.
 */
#include "api/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "core/crypto/secure_buffer.hpp"

namespace ombrel::api {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a holds.
  // The casts matter too: tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Judges the text alone and looks up no names. The IPv6 form is compared with its brackets, as
// curl's URL parser returns it.
bool is_loopback_host(std::string_view host) {
  if (equal_ignoring_case(host, "localhost")) return true;
  if (host == "[::1]") return true;
  in_addr address{};
  const std::string text(host);
  if (::inet_pton(AF_INET, text.c_str(), &address) == 1) return (ntohl(address.s_addr) >> 24) == 127;
  return false;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
struct HandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
// Header lines may carry a secret (the device token): zeroed before they are freed.
struct HeaderListDeleter {
  void operator()(curl_slist* list) const {
    for (curl_slist* node = list; node != nullptr; node = node->next) {
      if (node->data != nullptr) {
        core::cleanse({reinterpret_cast<std::uint8_t*>(node->data), std::strlen(node->data)});
      }
    }
    curl_slist_free_all(list);
  }
};
using Handle = std::unique_ptr<CURL, HandleDeleter>;

// One transfer at a time: the request's handle, run on a multi handle of its own so that the wait can
// sleep until something happens and a stop can wake it. The multi handle keeps the open connections
// for the next request.
struct Channel {
  // Members are destroyed in reverse order, so the easy handle is cleaned up before the multi
  // handle that ran it.
  std::unique_ptr<CURLM, MultiDeleter> multi;
  Handle easy;
};

constexpr std::string_view kStoppedDetail = "stopped before the answer";

// Connect gathers what fails before the request can go out: name lookup, the connection itself,
// the TLS handshake and the certificate check. Codes not listed, such as those for an empty answer
// or a failed setup, end as Other.
TransportKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return TransportKind::Connect;
    case CURLE_BAD_CONTENT_ENCODING:
      return TransportKind::Decode;
    default:
      return TransportKind::Other;
  }
}

// What the callbacks of one transfer share.
struct Transfer {
  HttpResponse response;
  std::size_t max_body = kDefaultMaxBody;
  // A HEAD answer announces a length it never sends.
  bool head = false;
  // Times the request was about to go on the wire.
  int sends = 0;
  // Curl reports the refusal only as a general callback abort; this flag keeps the real reason for
  // the caller's message.
  bool resend_refused = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  auto& transfer = *static_cast<Transfer*>(target);
  const std::size_t bytes = size * count;
  // The body never grows past max_body, so the subtraction cannot wrap, while adding the sizes
  // could. With a limit of 100 and 90 bytes held, 10 more are taken and 11 are refused.
  if (bytes > transfer.max_body - transfer.response.body.size()) {
    transfer.response.body_over_limit = true;
    return 0;  // aborts the transfer
  }
  transfer.response.body.append(data, bytes);
  return bytes;
}

// None means another header. A length that is empty, not a number or too large to hold becomes the
// largest size_t, so the caller treats it as past the limit. The value must arrive without leading
// blanks, which from_chars does not skip.
std::optional<std::size_t> content_length(std::string_view name, std::string_view value) {
  if (!equal_ignoring_case(name, "Content-Length")) return std::nullopt;
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (error != std::errc{}) return std::numeric_limits<std::size_t>::max();
  return length;
}

// Runs once per header line, the status line and the closing blank line included. A line such as
// "ETag: abc" with blanks and a line break at its end is stored as "ETag" and "abc"; a line
// without a colon is passed over.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* target) {
  auto& transfer = *static_cast<Transfer*>(target);
  auto& headers = transfer.response.headers;
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A new status line (after an interim 1xx answer) starts a new set of headers.
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    const std::string_view name = line.substr(0, colon);
    // An announced body past the limit is not waited for.
    if (const auto length = content_length(name, value);
        length && !transfer.head && *length > transfer.max_body) {
      transfer.response.body_over_limit = true;
      // A count other than the one received makes curl abort the transfer, so the body is never
      // downloaded.
      return 0;
    }
    // Copies are needed because curl's buffer is valid only during this call. Repeated headers
    // stay as separate entries, in the order received.
    headers.push_back(HttpHeader{std::string(name), std::string(value)});
  }
  return size * count;
}

// Called each time the library is about to send the request, on a new or a reused connection. A
// second call means the first send got no answer on a reused connection: refused, because the
// backend may have acted on the first.
int before_send(void* target, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(target);
  // Redirects are not followed, so a second call cannot be the next hop of one.
  if (++transfer.sends == 1) return CURL_PREREQFUNC_OK;
  transfer.resend_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

class CurlHttpClient final : public HttpTransport {
 public:
  explicit CurlHttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {}

  std::expected<HttpResponse, TransportFailure> send(const HttpRequest& request,
                                                     const std::stop_token& stop) override {
    // Checked before a channel is taken, so a refused URL causes no traffic at all.
    if (!url_allowed(request.url)) {
      return std::unexpected(TransportFailure{TransportKind::Other, false, false,
                                              "refused: only https, or http to a loopback address"});
    }
    // A stop that came earlier is reported as stopped without touching the network.
    if (stop.stop_requested()) {
      return std::unexpected(
          TransportFailure{TransportKind::Other, false, true, std::string(kStoppedDetail)});
    }
    std::optional<Channel> channel = take_channel();
    if (!channel) {
      return std::unexpected(
          TransportFailure{TransportKind::Other, false, false, "could not create a handle"});
    }
    auto result = perform(*channel, request, stop);
    // The channel goes back after a failed or stopped transfer as well; the reset at the start of
    // the next one clears the options left on it.
    give_back(std::move(*channel));
    return result;
  }

 private:
  std::optional<Channel> take_channel() {
    {
      // The lock covers only the list; new handles are made after it is released, so a slow
      // creation holds up no other sender.
      std::scoped_lock lock(mutex_);
      if (!idle_.empty()) {
        Channel channel = std::move(idle_.back());
        idle_.pop_back();
        return channel;
      }
    }
    Channel channel{std::unique_ptr<CURLM, MultiDeleter>(curl_multi_init()), Handle(curl_easy_init())};
    // If only one of the two could be made, its owner frees it on return.
    if (!channel.multi || !channel.easy) return std::nullopt;
    return channel;
  }

  // The most recently used channel goes out first, so calls in a row reuse its open connection.
  void give_back(Channel channel) {
    std::scoped_lock lock(mutex_);
    // Nothing is removed for good, so the list grows to the largest number of sends that ran at
    // the same time.
    idle_.push_back(std::move(channel));
  }

  // Runs the transfer set up on the channel's handle to its end, or until `stop`: the transfer's result,
  // or none when it was stopped.
  std::optional<CURLcode> run(const Channel& channel, const std::stop_token& stop) const {
    CURLM* multi = channel.multi.get();
    // The easy handle must not be in a multi handle already, which is why each run takes it out
    // again at its end.
    if (curl_multi_add_handle(multi, channel.easy.get()) != CURLM_OK) return CURLE_FAILED_INIT;
    std::optional<CURLcode> result;
    {
      // Waking is the one multi call that curl allows from another thread. A wake-up sent between
      // the loop's test and the poll is kept and ends that poll at once, so a stop is not missed.
      // The block ends before the handle is removed because the callback's destructor waits for a
      // wake-up still in progress on another thread.
      const std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
      // With no timer of the library's own due, a wait still ends by the whole-request time-out.
      const long longest_wait = static_cast<long>(settings_.request_timeout.count());
      while (!stop.stop_requested()) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
          result = CURLE_FAILED_INIT;
          break;
        }
        int queued = 0;
        // Only one transfer runs on this multi handle, so a finished message can only be its own.
        while (const CURLMsg* message = curl_multi_info_read(multi, &queued)) {
          if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        if (result) break;
        // Nothing is running and no result was reported: without this exit the loop would wait for
        // an event that cannot come.
        if (running == 0) {
          result = CURLE_GOT_NOTHING;
          break;
        }
        long due = -1;
        curl_multi_timeout(multi, &due);
        if (due == 0) continue;
        // A negative value means curl has no timer set. With a longest wait of 30000 ms, a timer
        // due in 200 ms gives a wait of 200, and -1 gives 30000; a timer due now skips the poll
        // altogether.
        const long wait = due < 0 ? longest_wait : std::min(due, longest_wait);
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
      }
    }
    // Taking the handle out lets it be added again next time; the connection stays in the multi
    // handle's cache.
    curl_multi_remove_handle(multi, channel.easy.get());
    return result;
  }

  std::expected<HttpResponse, TransportFailure> perform(const Channel& channel, const HttpRequest& request,
                                                        const std::stop_token& stop) {
    CURL* handle = channel.easy.get();
    // Reset keeps the open connections (the multi handle's) and caches.
    curl_easy_reset(handle);
    // Starts as an empty text, since curl does not fill it for every error; the first byte later
    // tells whether there is a message.
    char error_text[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    transfer.max_body = request.max_body;
    transfer.head = request.method == "HEAD";

    std::unique_ptr<curl_slist, HeaderListDeleter> header_list;
    // Appending to a list returns its unchanged head, so the owner must let go before it takes the
    // result; a plain reset would free the list it is about to keep. If the append fails, the old
    // list stays owned and that header is missing.
    auto add_header = [&header_list](const std::string& line) {
      curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
      if (grown != nullptr) {
        (void)header_list.release();
        header_list.reset(grown);
      }
    };
    for (const auto& header : request.headers) {
      std::string line;
      // Reserving name, separator and value up front (5 + 2 + 10 = 17 characters, say) avoids a
      // reallocation that would leave part of a secret in freed memory.
      line.reserve(header.name.size() + 2 + header.value.size());
      line.append(header.name).append(": ").append(header.value);
      add_header(line);
      // Curl has made its own copy by now; that one is wiped when the list is deleted.
      core::cleanse(line);
    }
    // Never wait for a 100-continue; never let curl add a form content type of its own.
    add_header("Expect:");
    if (!request.body.empty() && !request.has_header("Content-Type")) add_header("Content-Type:");

    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back to the caller as an ordinary answer. Following it would reach a URL
    // that was not checked, and its second send would be refused as a resend.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its time-outs, which does not work with several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.request_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, before_send);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);

    // A GET with a body takes the last branch: the post fields would make it a POST, and the
    // custom method puts GET back. A PUT without a body gets only its method name. HEAD uses
    // NOBODY so that curl does not wait for a body.
    if (request.method == "GET" && request.body.empty()) {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method == "POST" || !request.body.empty()) {
        // The explicit size lets the body hold zero bytes and makes an empty POST send a length of
        // 0. Curl does not copy the body, so the request must stay unchanged until the transfer
        // ends.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
      }
      if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const std::optional<CURLcode> finished = run(channel, stop);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // The handle outlives this call's buffers; leave it pointing at none of them.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    // A status above 0 here means that answer headers had begun to arrive before the stop.
    if (!finished) {
      return std::unexpected(
          TransportFailure{TransportKind::Other, status > 0, true, std::string(kStoppedDetail)});
    }
    const CURLcode code = *finished;
    // Comes before the check of the result code because the abort from the callback also shows up
    // there as an error. The caller gets the status and headers with the flag set, and no partial
    // body.
    if (transfer.response.body_over_limit && status > 0) {
      transfer.response.status = static_cast<std::uint16_t>(status);
      transfer.response.body.clear();
      return std::move(transfer.response);
    }
    if (transfer.resend_refused) {
      return std::unexpected(TransportFailure{TransportKind::Other, false, false,
                                              "the connection closed before an answer; not sent again"});
    }
    if (code != CURLE_OK) {
      std::string detail =
          error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
      return std::unexpected(TransportFailure{kind_of(code), status > 0, false, std::move(detail)});
    }
    // A status such as 404 or 500 is a normal answer at this level; only a failed transfer is an
    // error.
    transfer.response.status = static_cast<std::uint16_t>(status);
    return std::move(transfer.response);
  }

  HttpClientSettings settings_;
  std::mutex mutex_;
  std::vector<Channel> idle_;
};

}  // namespace

bool HttpRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& header) { return equal_ignoring_case(header.name, name); });
}

// Names and the URL are left as they are. Call it only after the send has returned, as curl reads
// the body in place.
void wipe_request(HttpRequest& request) {
  for (auto& header : request.headers) core::cleanse(header.value);
  core::cleanse(request.body);
}

std::string_view transport_error_kind(const TransportFailure& failure) {
  switch (failure.kind) {
    case TransportKind::Timeout:
      return "timeout";
    case TransportKind::Connect:
      return "connect";
    case TransportKind::Decode:
      return "decode";
    case TransportKind::Other:
      break;
  }
  // Also reached by a value outside the enumeration.
  return "other";
}

// Uses curl's own parser, so the check reads the URL as the transfer will. Anything that fails to
// parse is refused, including a text without a scheme, since no flag asks for a guess. Https
// passes for every host, plain http only for a loopback one.
bool url_allowed(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return false;
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* raw_scheme = nullptr;
  char* raw_host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK) return false;
  // Owned at once, so the early return below does not leak it.
  std::unique_ptr<char, CurlStringDeleter> scheme(raw_scheme);
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK) return false;
  std::unique_ptr<char, CurlStringDeleter> host(raw_host);
  if (equal_ignoring_case(scheme.get(), "https")) return true;
  return equal_ignoring_case(scheme.get(), "http") && is_loopback_host(host.get());
}

std::expected<std::shared_ptr<HttpTransport>, std::string> make_http_client(HttpClientSettings settings) {
  static std::once_flag initialised;
  // The result is kept for the life of the process: if the first initialisation fails, later calls
  // return the same error without trying again.
  static CURLcode init_result = CURLE_OK;
  std::call_once(initialised, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_result != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(init_result)));
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  // Found out here, a missing TLS layer stops the setup instead of failing each https request
  // later.
  if (version == nullptr || (version->features & CURL_VERSION_SSL) == 0) {
    return std::unexpected(std::string("libcurl was built without TLS"));
  }
  return std::shared_ptr<HttpTransport>(std::make_shared<CurlHttpClient>(std::move(settings)));
}

}  // namespace ombrel::api
