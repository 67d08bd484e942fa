/*
 * Fetches one address with libcurl and hands the body piece by piece to a sink; the text and file
 * variants only supply that sink. `download` prepares the request, `perform` drives it to its end,
 * and `on_body` is called from inside that drive on the same thread. The callback and `download`
 * share a `Transfer` on the stack, because the callback can only make libcurl stop and has to
 * leave the reason there. The HTTP status is looked at last, so a sink may already hold the body
 * of an answer that is then refused.
 */
#include "platform/updater/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/files/descriptor_io.hpp"
#include "core/identity.hpp"
#include "platform/updater/manifest.hpp"

namespace ombrel::platform {
namespace {

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct Transfer {
  const DownloadSink* sink;
  std::uint64_t max_bytes;
  std::uint64_t received = 0;
  bool too_large = false;
  bool refused_by_sink = false;
};

// Returning fewer bytes than were offered makes libcurl end the transfer. A piece that would pass
// the cap is refused whole, before the sink sees it: with a cap of 1000 and 900 received, a piece
// of 100 is taken and one of 101 is not.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer.received + bytes > transfer.max_bytes) {
    transfer.too_large = true;
    return 0;
  }
  transfer.received += bytes;
  if (!(*transfer.sink)(std::string_view(data, bytes))) {
    transfer.refused_by_sink = true;
    return 0;
  }
  return bytes;
}

struct MultiFree {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// How a transfer run by `perform` ended.
struct Performed {
  enum class End { Finished, PastDeadline, Stopped } end = End::Finished;
  // The transfer's own result, when it finished.
  CURLcode code = CURLE_OK;
};

// Runs the transfer on a multi handle, so that its waits on the network end at the deadline and the stop
// request wakes them at once.
Result<Performed> perform(CURL* easy, std::chrono::milliseconds deadline, const std::stop_token& stop) {
  const std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    return failure("could not start a download");
  }
  // Measured on the steady clock, so setting the system time neither shortens nor extends the
  // deadline.
  const auto ends_at = std::chrono::steady_clock::now() + deadline;
  Performed performed;
  CURLMcode status = CURLM_OK;
  {
    // Runs at once if the stop was already requested, otherwise on the thread that requests it.
    // The enclosing block matters: leaving it destroys the callback, waiting for one in progress,
    // so no wakeup can reach the multi handle once it is cleaned up.
    const std::stop_callback wake(stop, [waiting = multi.get()] { curl_multi_wakeup(waiting); });
    int running = 1;
    while (status == CURLM_OK) {
      status = curl_multi_perform(multi.get(), &running);
      // Tested before the stop and the deadline, so a transfer that completes in this very step
      // still counts as finished.
      if (status != CURLM_OK || running == 0) break;
      if (stop.stop_requested()) {
        performed.end = Performed::End::Stopped;
        break;
      }
      // Rounded up so that 0.4 ms left becomes a wait of 1 ms; rounded down it would be zero and
      // end the transfer early.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(ends_at - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        performed.end = Performed::End::PastDeadline;
        break;
      }
      // The cap of one second also keeps a long deadline within an int. Network activity or a
      // wakeup ends the poll sooner.
      const int wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000));
      status = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    }
  }
  if (performed.end == Performed::End::Finished && status == CURLM_OK) {
    int queued = 0;
    // Presumes an error until a completion message turns up, so a drive that ends without one is
    // not taken for success.
    status = CURLM_INTERNAL_ERROR;
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        performed.code = message->data.result;
        status = CURLM_OK;
      }
    }
  }
  // The easy handle belongs to the caller, so it is detached here before the multi handle is
  // destroyed.
  curl_multi_remove_handle(multi.get(), easy);
  if (status != CURLM_OK) {
    return failure(fmt::format("the download failed: {}", curl_multi_strerror(status)));
  }
  return performed;
}

}  // namespace

Status download(std::string_view url, const DownloadLimits& limits, const DownloadSink& sink,
                std::stop_token stop) {
  if (!download_url_allowed(url)) return failure("refused: not an https address");
  static std::once_flag global_init;
  // libcurl's global set-up must happen once, before the handles are made, even when several
  // threads download at the same time.
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return failure("could not start a download");
  CURL* curl = handle.get();
  // A string_view need not end in a NUL, which libcurl's string options require.
  const std::string address(url);
  const std::string agent(identity::kUserAgent);
  Transfer transfer{&sink, limits.max_bytes};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect therefore arrives as an ordinary answer and fails the status test below, for
  // example with "the server answered 302".
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count() * 1000));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.stall_bytes_per_second));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_time.count()));
  // Refuses at the outset when the server announces too large a length; `on_body` counts the bytes
  // for answers that announce none.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  const auto performed = perform(curl, limits.deadline, stop);
  if (!performed) return std::unexpected(performed.error());
  // Stopped and late transfers are sorted out first: their `code` is still CURLE_OK and says
  // nothing about them.
  if (performed->end == Performed::End::Stopped) return failure("the download was stopped");
  if (performed->end == Performed::End::PastDeadline) {
    return failure(fmt::format("the download did not finish within {} s",
                               std::chrono::duration<double>(limits.deadline).count()));
  }
  const CURLcode code = performed->code;
  // The flags come before the general test of `code`, since a refusal in `on_body` otherwise shows
  // only as libcurl's write error.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return failure(fmt::format("the download is larger than {} bytes", limits.max_bytes));
  }
  if (transfer.refused_by_sink) return failure("the download could not be stored");
  if (code != CURLE_OK) {
    return failure(fmt::format("the download failed: {}",
                               error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // To libcurl a 404 with its error page is a successful transfer, so the status needs a test of
  // its own.
  if (status != 200) return failure(fmt::format("the server answered {}", status));
  return {};
}

Result<std::string> download_text(std::string_view url, const DownloadLimits& limits, std::stop_token stop) {
  std::string body;
  auto done = download(
      url, limits,
      [&body](std::string_view piece) {
        body.append(piece);
        return true;
      },
      std::move(stop));
  if (!done) return std::unexpected(done.error());
  return body;
}

Status download_file(std::string_view url, const DownloadLimits& limits, const std::filesystem::path& path,
                     std::stop_token stop) {
  // O_EXCL makes an existing file an error, so the unlink at the end can only concern a file this
  // call created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failure(fmt::format("could not create the download file: {}", std::strerror(errno)));
  int write_error = 0;
  auto done = download(
      url, limits,
      [fd, &write_error](std::string_view piece) {
        // Kept outside the sink, because `download` reports just that storing failed; the system's
        // reason replaces that message below.
        write_error = core::write_all(fd, piece).error;
        return write_error == 0;
      },
      std::move(stop));
  // A full disk or an I/O error may show only at the flush, so its failure counts as a failed
  // write and the file is removed.
  if (done && ::fsync(fd) != 0) write_error = errno;
  ::close(fd);
  if (write_error != 0)
    done = failure(fmt::format("could not store the download: {}", std::strerror(write_error)));
  if (!done) ::unlink(path.c_str());
  return done;
}

}  // namespace ombrel::platform
