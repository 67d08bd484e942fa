// The engine request line: one compact JSON object per line on the engine's standard input.
// It carries secrets (the device token, a job-site password): it goes to the engine only, never to a log.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/process/child.hpp"

namespace ombrel::sidecar {

struct SidecarJob {
  std::string company;
  std::string title;
  std::string url;
  std::string ats;
  std::vector<std::string> approved_texts;
  std::vector<std::string> link_bank;
  std::string mode;  // "fill" or "handoff"

  static constexpr auto json_record() {
    using json::required;
    return json::record("SidecarJob", required("company", &SidecarJob::company),
                        required("title", &SidecarJob::title), required("url", &SidecarJob::url),
                        required("ats", &SidecarJob::ats),
                        required("approved_texts", &SidecarJob::approved_texts),
                        required("link_bank", &SidecarJob::link_bank), required("mode", &SidecarJob::mode));
  }
};

// The backend context for the engine's own calls.
struct SidecarLlm {
  std::string api_base;
  std::string anon_key;
  std::string device_token;

  SidecarLlm() = default;
  SidecarLlm(std::string base, std::string key, std::string token)
      : api_base(std::move(base)), anon_key(std::move(key)), device_token(std::move(token)) {}
  SidecarLlm(const SidecarLlm&) = default;
  SidecarLlm(SidecarLlm&&) noexcept = default;
  SidecarLlm& operator=(const SidecarLlm&) = default;
  SidecarLlm& operator=(SidecarLlm&&) noexcept = default;
  ~SidecarLlm();

  static constexpr auto json_record() {
    using json::required;
    return json::record("SidecarLlm", required("api_base", &SidecarLlm::api_base),
                        required("anon_key", &SidecarLlm::anon_key),
                        required("device_token", &SidecarLlm::device_token));
  }
};

// The saved job-site account to sign in with.
struct SidecarLogin {
  std::string host;
  std::string username;
  std::string password;

  SidecarLogin() = default;
  SidecarLogin(std::string host_name, std::string user, std::string secret)
      : host(std::move(host_name)), username(std::move(user)), password(std::move(secret)) {}
  SidecarLogin(const SidecarLogin&) = default;
  SidecarLogin(SidecarLogin&&) noexcept = default;
  SidecarLogin& operator=(const SidecarLogin&) = default;
  SidecarLogin& operator=(SidecarLogin&&) noexcept = default;
  ~SidecarLogin();

  static constexpr auto json_record() {
    using json::required;
    return json::record("SidecarLogin", required("host", &SidecarLogin::host),
                        required("username", &SidecarLogin::username),
                        required("password", &SidecarLogin::password));
  }
};

// Every field but `id` and `cmd` is left out of the line when absent (never written as null).
struct SidecarRequest {
  std::string id;
  std::string cmd;
  std::optional<SidecarJob> job;
  std::optional<std::string> shots_dir;
  std::optional<std::string> profile_dir;
  std::optional<std::uint16_t> cdp_port;
  std::optional<std::string> resume_path;
  std::optional<std::string> resume_pdf_path;
  std::optional<std::string> hold_id;
  std::optional<std::int64_t> seconds;
  std::optional<std::int64_t> hold_seconds;
  std::optional<std::string> reason;
  std::optional<std::map<std::string, std::string>> edits;  // keys in ascending byte order
  std::optional<SidecarLlm> llm;
  std::optional<std::map<std::string, std::string>> identity;  // keys in ascending byte order
  std::optional<std::map<std::string, std::string>> bank_by_key;
  std::optional<bool> auto_mode;
  std::optional<std::string> code;
  std::optional<SidecarLogin> portal;

  static constexpr auto json_record() {
    using json::optional, json::required;
    using R = SidecarRequest;
    return json::record(
        "SidecarRequest", required("id", &R::id), required("cmd", &R::cmd),
        optional("job", &R::job).omit_when_empty(), optional("shots_dir", &R::shots_dir).omit_when_empty(),
        optional("profile_dir", &R::profile_dir).omit_when_empty(),
        optional("cdp_port", &R::cdp_port).omit_when_empty(),
        optional("resume_path", &R::resume_path).omit_when_empty(),
        optional("resume_pdf_path", &R::resume_pdf_path).omit_when_empty(),
        optional("hold_id", &R::hold_id).omit_when_empty(),
        optional("seconds", &R::seconds).omit_when_empty(),
        optional("hold_seconds", &R::hold_seconds).omit_when_empty(),
        optional("reason", &R::reason).omit_when_empty(), optional("edits", &R::edits).omit_when_empty(),
        optional("llm", &R::llm).omit_when_empty(), optional("identity", &R::identity).omit_when_empty(),
        optional("bank_by_key", &R::bank_by_key).omit_when_empty(),
        optional("auto_mode", &R::auto_mode).omit_when_empty(), optional("code", &R::code).omit_when_empty(),
        optional("portal", &R::portal).omit_when_empty());
  }
};

// The request as its line: compact JSON and one line feed.
std::string request_line(const SidecarRequest& request);

// Writes the request line to the engine's standard input; the failure is the system's error text (or
// the deadline's). The line's buffer is wiped once written.
std::expected<void, std::string> write_request(core::PipeWriter& stdin_writer, const SidecarRequest& request,
                                               std::chrono::milliseconds timeout);

// A fresh request id: a random version 4 UUID in its 36-character lower-case hyphenated form.
std::string new_request_id();

}  // namespace ombrel::sidecar
