/*
 * Turns résumé and workshop operations into small JSON bodies and hands them to
 * edge_call_retrying, which reads the reply into the type named in its template argument. File
 * bytes go another way: put_storage_file and download_storage_file build a plain request with
 * storage_request, send it straight through client.http and report failures as text instead of
 * ApiError. An upload runs resume_upload_url, put_storage_file, confirm_resume_upload, since the
 * first yields the link that the second needs; a download follows the same pattern. Nothing is
 * kept between calls, so the caller carries ids, links and keys from one step to the next.
 */
#include "api/resumes.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/backend_paths.hpp"
#include "api/edge_call.hpp"
#include "core/json/free_value.hpp"
#include "core/json/json.hpp"
#include "core/uuid/uuid.hpp"

namespace ombrel::api {
namespace {

// The bodies of the calls that name one rendition or workshop.
struct IdRequest {
  std::string id;
  std::string idempotency_key;
  static constexpr auto json_record() {
    return json::record("IdRequest", json::required("id", &IdRequest::id),
                        json::required("idempotency_key", &IdRequest::idempotency_key));
  }
};

// The id travels as "rendition_id" here and as "id" in IdRequest, so the two bodies are not
// interchangeable.
struct DownloadConfirmRequest {
  std::string rendition_id;
  static constexpr auto json_record() {
    return json::record("DownloadConfirmRequest",
                        json::required("rendition_id", &DownloadConfirmRequest::rendition_id));
  }
};

struct WorkshopRequest {
  std::string workshop_id;
  std::string idempotency_key;
  static constexpr auto json_record() {
    return json::record("WorkshopRequest", json::required("workshop_id", &WorkshopRequest::workshop_id),
                        json::required("idempotency_key", &WorkshopRequest::idempotency_key));
  }
};

// The key is derived from the other two fields by workshop_failure_key, so all three must be
// filled from the same workshop id and error code.
struct WorkshopFailedRequest {
  std::string workshop_id;
  std::string error_code;
  std::string idempotency_key;
  static constexpr auto json_record() {
    return json::record("WorkshopFailedRequest",
                        json::required("workshop_id", &WorkshopFailedRequest::workshop_id),
                        json::required("error_code", &WorkshopFailedRequest::error_code),
                        json::required("idempotency_key", &WorkshopFailedRequest::idempotency_key));
  }
};

// Counts the first try as well: attempts 0, 1 and 2, with at most two waits between them.
constexpr std::uint32_t kStoragePutAttempts = 3;

// Storage takes the publishable key and nothing else: no bearer, no device token.
HttpRequest storage_request(const ApiClient& client, std::string_view method, std::string_view link) {
  HttpRequest request{.method = std::string(method), .url = storage_url(client, link)};
  // Without a configured key the header is left out, not sent empty.
  if (client.anon_key) request.headers.push_back({"apikey", *client.anon_key});
  return request;
}

// Both ends are included: 200 and 299 pass, 199 and 300 do not, so a redirect status counts as a
// refusal.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

std::expected<ResumeAddResponse, ApiError> add_resume(const ApiClient& client,
                                                      const ResumeAddRequest& request) {
  // The idempotency key is a field of the request, so a caller that repeats the whole call must
  // pass the same key to have it count as a repeat.
  return edge_call_retrying<ResumeAddResponse>(client, kResumeFunction, request, kNeedsDeviceToken);
}

std::expected<void, ApiError> retire_resume(const ApiClient& client, std::string_view id,
                                            std::string_view key) {
  // Reading into a generic JSON value ties success to no particular record, so new or missing keys
  // in the reply cannot turn a retirement into an error.
  auto answer = edge_call_retrying<nlohmann::json>(
      client, kResumeRetireFunction, IdRequest{std::string(id), std::string(key)}, kNeedsDeviceToken);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

std::expected<ResumeUploadUrlResponse, ApiError> resume_upload_url(const ApiClient& client,
                                                                   std::string_view id,
                                                                   std::string_view key) {
  // The reply's upload_url is the link that put_storage_file takes.
  return edge_call_retrying<ResumeUploadUrlResponse>(
      client, kResumeUploadUrlFunction, IdRequest{std::string(id), std::string(key)}, kNeedsDeviceToken);
}

std::expected<ResumeUploadConfirmResponse, ApiError> confirm_resume_upload(const ApiClient& client,
                                                                           std::string_view id,
                                                                           std::string_view key) {
  // Belongs after a successful put_storage_file: the body holds only the id and the key, so it
  // cannot tell the backend that a transfer failed.
  return edge_call_retrying<ResumeUploadConfirmResponse>(
      client, kResumeUploadConfirmFunction, IdRequest{std::string(id), std::string(key)}, kNeedsDeviceToken);
}

// An unknown word is no error: "PDF" or ".pdf" gets the generic binary type. The views point at
// string literals and so stay valid for the whole run.
std::string_view upload_content_type(std::string_view format) {
  if (format == "pdf") return "application/pdf";
  if (format == "docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (format == "txt") return "text/plain";
  return "application/octet-stream";
}

std::expected<void, std::string> put_storage_file(const ApiClient& client, std::string_view link,
                                                  const std::string& bytes, std::string_view content_type) {
  HttpRequest request = storage_request(client, "PUT", link);
  request.headers.push_back({"content-type", std::string(content_type)});
  // The request owns one copy of the bytes, made before the loop and sent again unchanged on each
  // attempt.
  request.body = bytes;
  // Only the status of the reply is looked at, so a small cap on its body is enough.
  request.max_body = kSmallReplyLimit;
  // The first failed attempt overwrites this text; it would survive only if the attempt count were
  // zero.
  std::string last_error = "resume upload never attempted";
  for (std::uint32_t attempt = 0; attempt < kStoragePutAttempts; ++attempt) {
    // The delay index starts at zero: attempt 1 waits with 0, attempt 2 with 1. Nothing is waited
    // before the first attempt or after the last.
    if (attempt > 0) detail::wait_before_retry(client, attempt - 1);
    auto answer = client.http->send(request);
    if (!answer) {
      last_error =
          fmt::format("resume upload could not reach storage: {}", transport_error_kind(answer.error()));
      continue;
    }
    if (is_success(answer->status)) return {};
    last_error = fmt::format("resume upload rejected: {}", answer->status);
    // A 503 or 429 goes round again while attempts remain; a 403 ends the loop at once, because
    // the identical request would be sent again. The text set above is what the caller then gets.
    if (answer->status != 429 && answer->status < 500) break;
  }
  return std::unexpected(std::move(last_error));
}

std::expected<ResumeDownloadUrlResponse, ApiError> resume_download_url(const ApiClient& client,
                                                                       std::string_view id,
                                                                       std::string_view key) {
  // The reply also carries sha256 and size_bytes. download_storage_file takes only the link, so
  // comparing them with the received bytes is left to the caller.
  return edge_call_retrying<ResumeDownloadUrlResponse>(
      client, kResumeDownloadUrlFunction, IdRequest{std::string(id), std::string(key)}, kNeedsDeviceToken);
}

std::expected<ResumeDownloadConfirmResponse, ApiError> confirm_resume_download(const ApiClient& client,
                                                                               std::string_view id) {
  return edge_call_retrying<ResumeDownloadConfirmResponse>(
      client, kResumeDownloadConfirmFunction, DownloadConfirmRequest{std::string(id)}, kNeedsDeviceToken);
}

std::expected<std::string, std::string> download_storage_file(const ApiClient& client,
                                                              std::string_view link) {
  HttpRequest request = storage_request(client, "GET", link);
  // Must be set before sending, since the body_over_limit check below relies on this cap.
  request.max_body = kStorageFileLimit;
  auto answer = client.http->send(request);
  if (!answer) {
    const auto kind = transport_error_kind(answer.error());
    // Separates a transfer that broke off after the answer had begun from one that got no answer
    // at all.
    if (answer.error().while_reading_body)
      return std::unexpected(fmt::format("workshop file download body failed: {}", kind));
    return std::unexpected(fmt::format("workshop file download could not reach storage: {}", kind));
  }
  // The status is judged before the size, so a 404 with a huge body is reported as rejected and
  // not as too large.
  if (!is_success(answer->status))
    return std::unexpected(fmt::format("workshop file download rejected: {}", answer->status));
  // Has to come before the body is returned: past the cap, the body held here is not the whole
  // file.
  if (answer->body_over_limit) {
    return std::unexpected(
        fmt::format("workshop file download body failed: larger than {} bytes", kStorageFileLimit));
  }
  return std::move(answer->body);
}

void write_paragraphs(const std::vector<WorkshopParagraph>& paragraphs, std::string& out) {
  // Text already in out stays in front. One paragraph with index 0 and text "Hi" adds
  // [{"i":0,"text":"Hi"}].
  json::write_to(out, paragraphs);
}

std::expected<void, ApiError> send_workshop_text(const ApiClient& client,
                                                 const WorkshopTextRequest& request) {
  // Unset paragraphs or format leave their keys out of the body instead of sending null.
  auto answer = edge_call_retrying<nlohmann::json>(client, kResumeTextFunction, request, kNeedsDeviceToken);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// The UUID is a hash of the formatted name, so changing a single character of the prefix, the
// separators or the order changes every key. Workshop "w1" with code "timeout" hashes a name
// ending in ":w1:timeout"; the same workshop with another code gets another key and counts as a
// separate report.
std::string workshop_failure_key(std::string_view workshop_id, std::string_view error_code) {
  return core::Uuid::v5(core::Uuid::kNamespaceOid,
                        fmt::format("ombrel.worker.e114.workshop_failed:{}:{}", workshop_id, error_code))
      .to_string();
}

std::expected<WorkshopFailedResponse, ApiError> report_workshop_failure(const ApiClient& client,
                                                                        std::string_view workshop_id,
                                                                        std::string_view error_code) {
  // The key is computed here and not taken from the caller, so a process that restarts can repeat
  // a report without having stored anything.
  return edge_call_retrying<WorkshopFailedResponse>(
      client, kResumeWorkshopFailedFunction,
      WorkshopFailedRequest{std::string(workshop_id), std::string(error_code),
                            workshop_failure_key(workshop_id, error_code)},
      kNeedsDeviceToken);
}

std::expected<WorkshopFileResponse, ApiError> workshop_file(const ApiClient& client,
                                                            std::string_view workshop_id,
                                                            std::string_view key) {
  return edge_call_retrying<WorkshopFileResponse>(client, kResumeWorkshopFileFunction,
                                                  WorkshopRequest{std::string(workshop_id), std::string(key)},
                                                  kNeedsDeviceToken);
}

}  // namespace ombrel::api
