// The account's résumé calls: registering, retiring, uploading and downloading renditions, and the
// workshop's text, file and failure calls; plus the transfers to and from storage through signed links.
//
//   api::add_resume(client, {name, format, sha256, size, key})     worker-register/resume
//   api::retire_resume(client, id, key)                            worker-register/resume/retire
//   api::resume_upload_url / confirm_resume_upload                 .../upload-url, .../upload-confirm
//   api::resume_download_url / confirm_resume_download             .../download-url, .../download-confirm
//   api::send_workshop_text / report_workshop_failure / workshop_file
//   api::put_storage_file(client, link, bytes, content_type)       up to 3 PUTs
//   api::download_storage_file(client, link)                       one GET, the body capped
//
// Every edge call here goes through the retrying edge call (up to 6 attempts, the same body and
// idempotency key each time). Storage is always reached on the configured backend (storage_url), with
// the publishable key as "apikey" and no other credential: never the device token, never a bearer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.hpp"
#include "api/client.hpp"
#include "core/json/record.hpp"

namespace ombrel::api {

// ---- registering and retiring ----

struct ResumeAddRequest {
  std::string name;
  std::string format;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string idempotency_key;

  static constexpr auto json_record() {
    using R = ResumeAddRequest;
    return json::record("ResumeAddRequest", json::required("name", &R::name),
                        json::required("format", &R::format), json::required("sha256", &R::sha256),
                        json::required("size_bytes", &R::size_bytes),
                        json::required("idempotency_key", &R::idempotency_key));
  }
};

struct ResumeAddResponse {
  std::string id;
  std::string name;
  std::int64_t version = 0;
  std::string sha256;
  std::string format;
  bool replayed = false;

  static constexpr auto json_record() {
    using R = ResumeAddResponse;
    return json::record("ResumeAddResponse", json::required("id", &R::id), json::required("name", &R::name),
                        json::required("version", &R::version), json::required("sha256", &R::sha256),
                        json::required("format", &R::format), json::defaulted("replayed", &R::replayed));
  }
};

std::expected<ResumeAddResponse, ApiError> add_resume(const ApiClient& client,
                                                      const ResumeAddRequest& request);

// Any answer counts; its content is not read.
std::expected<void, ApiError> retire_resume(const ApiClient& client, std::string_view id,
                                            std::string_view key);

// ---- uploading ----

struct ResumeUploadUrlResponse {
  std::string id;
  std::string upload_url;
  std::string path;
  std::optional<std::uint64_t> expires_in;

  static constexpr auto json_record() {
    using R = ResumeUploadUrlResponse;
    return json::record("ResumeUploadUrlResponse", json::required("id", &R::id),
                        json::required("upload_url", &R::upload_url), json::required("path", &R::path),
                        json::optional("expires_in", &R::expires_in));
  }
};

// Both keys make a success, whatever "ok" says.
struct ResumeUploadConfirmResponse {
  bool ok = false;
  std::string uploaded_at;

  static constexpr auto json_record() {
    using R = ResumeUploadConfirmResponse;
    return json::record("ResumeUploadConfirmResponse", json::required("ok", &R::ok),
                        json::required("uploaded_at", &R::uploaded_at));
  }
};

std::expected<ResumeUploadUrlResponse, ApiError> resume_upload_url(const ApiClient& client,
                                                                   std::string_view id, std::string_view key);
std::expected<ResumeUploadConfirmResponse, ApiError> confirm_resume_upload(const ApiClient& client,
                                                                           std::string_view id,
                                                                           std::string_view key);

// The Content-Type of an upload, by the rendition's format word (compared exactly).
std::string_view upload_content_type(std::string_view format);

// PUTs the bytes to the signed link: up to 3 attempts, another only after a transport failure, 429 or
// 5xx, the back-off delay in between. The error text is the last failure's: "resume upload could not
// reach storage: {kind}" or "resume upload rejected: {status}".
std::expected<void, std::string> put_storage_file(const ApiClient& client, std::string_view link,
                                                  const std::string& bytes, std::string_view content_type);

// ---- downloading ----

struct ResumeDownloadUrlResponse {
  std::string id;
  std::string download_url;
  std::string sha256;
  std::string format;
  std::string name;
  std::uint64_t size_bytes = 0;
  std::int64_t expires_in = 0;

  static constexpr auto json_record() {
    using R = ResumeDownloadUrlResponse;
    return json::record("ResumeDownloadUrlResponse", json::required("id", &R::id),
                        json::required("download_url", &R::download_url),
                        json::required("sha256", &R::sha256), json::required("format", &R::format),
                        json::required("name", &R::name), json::required("size_bytes", &R::size_bytes),
                        json::defaulted("expires_in", &R::expires_in));
  }
};

struct ResumeDownloadConfirmResponse {
  bool ok = false;

  static constexpr auto json_record() {
    return json::record("ResumeDownloadConfirmResponse",
                        json::defaulted("ok", &ResumeDownloadConfirmResponse::ok));
  }
};

std::expected<ResumeDownloadUrlResponse, ApiError> resume_download_url(const ApiClient& client,
                                                                       std::string_view id,
                                                                       std::string_view key);
// Carries no idempotency key.
std::expected<ResumeDownloadConfirmResponse, ApiError> confirm_resume_download(const ApiClient& client,
                                                                               std::string_view id);

// One GET of the signed link. The body may hold at most kStorageFileLimit bytes. Errors:
// "workshop file download could not reach storage: {kind}", "workshop file download rejected: {status}",
// "workshop file download body failed: {kind}" (also for a body past the limit: "too large").
std::expected<std::string, std::string> download_storage_file(const ApiClient& client, std::string_view link);

// ---- the workshop ----

// One paragraph of a Word document by its index; read from {"i", "text"} or [i, text].
struct WorkshopParagraph {
  std::uint64_t i = 0;
  std::string text;

  bool operator==(const WorkshopParagraph&) const = default;
  static constexpr auto json_record() {
    return json::record("WorkshopParagraph", json::required("i", &WorkshopParagraph::i),
                        json::required("text", &WorkshopParagraph::text));
  }
};

// Compact JSON array of {"i","text"} objects, appended to `out`.
void write_paragraphs(const std::vector<WorkshopParagraph>& paragraphs, std::string& out);

struct WorkshopTextRequest {
  std::string workshop_id;
  std::string sha256;
  std::string text;
  std::optional<std::vector<WorkshopParagraph>> paragraphs;
  std::optional<std::string> format;
  std::string idempotency_key;

  static constexpr auto json_record() {
    using R = WorkshopTextRequest;
    return json::record("WorkshopTextRequest", json::required("workshop_id", &R::workshop_id),
                        json::required("sha256", &R::sha256), json::required("text", &R::text),
                        json::optional("paragraphs", &R::paragraphs).omit_when_empty(),
                        json::optional("format", &R::format).omit_when_empty(),
                        json::required("idempotency_key", &R::idempotency_key));
  }
};

// Any answer counts; its content is not read.
std::expected<void, ApiError> send_workshop_text(const ApiClient& client, const WorkshopTextRequest& request);

struct WorkshopFailedResponse {
  bool ok = false;
  bool ignored = false;
  bool refunded = false;

  static constexpr auto json_record() {
    using R = WorkshopFailedResponse;
    return json::record("WorkshopFailedResponse", json::defaulted("ok", &R::ok),
                        json::defaulted("ignored", &R::ignored), json::defaulted("refunded", &R::refunded));
  }
};

// The key of a failure report: a version 5 UUID in the OID name space of
// "ombrel.worker.e114.workshop_failed:{workshop id}:{error code}", so a report sent again is the same report.
std::string workshop_failure_key(std::string_view workshop_id, std::string_view error_code);

std::expected<WorkshopFailedResponse, ApiError> report_workshop_failure(const ApiClient& client,
                                                                        std::string_view workshop_id,
                                                                        std::string_view error_code);

struct WorkshopFileResponse {
  std::string download_url_docx;
  std::string download_url_pdf;
  std::string name;
  std::int64_t version_hint = 0;
  std::vector<WorkshopParagraph> result_paragraphs;
  std::optional<std::string> source_format;
  std::optional<std::string> source_sha256;

  static constexpr auto json_record() {
    using R = WorkshopFileResponse;
    return json::record("WorkshopFileResponse", json::required("download_url_docx", &R::download_url_docx),
                        json::defaulted("download_url_pdf", &R::download_url_pdf),
                        json::required("name", &R::name), json::defaulted("version_hint", &R::version_hint),
                        json::defaulted("result_paragraphs", &R::result_paragraphs),
                        json::optional("source_format", &R::source_format),
                        json::optional("source_sha256", &R::source_sha256));
  }
};

std::expected<WorkshopFileResponse, ApiError> workshop_file(const ApiClient& client,
                                                            std::string_view workshop_id,
                                                            std::string_view key);

}  // namespace ombrel::api
