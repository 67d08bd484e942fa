// The saved Workday account a fill signs in with, and the hosts being signed in to right now.
//
//   auto account = portal::workday_credentials(env, job.url, job.ats);   // blocking: a keychain read
//   portal::SigningIn mark(account.login->host);                          // in the in-use set until it goes
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portal/env.hpp"
#include "sidecar/request.hpp"

namespace ombrel::portal {

// Whether the application system is Workday: "workday" in any ASCII letter case, nothing around it.
bool is_workday(std::string_view ats);

struct WorkdayAccount {
  enum class Kind : std::uint8_t {
    NotApplicable,  // not Workday, or the link has no Workday host
    NoAccount,      // no row for the host in the index, or no usable keychain item
    Unreadable,     // the keychain did not answer in time, or failed
    Found,
  };
  Kind kind = Kind::NotApplicable;
  // The host, for NoAccount, Unreadable and Found.
  std::optional<std::string> host;
  // For Found; the password is zeroed when it goes.
  std::optional<sidecar::SidecarLogin> login;
};

// Blocking (a keychain read of at most the keychain's wait limit); run it on the blocking pool. A keychain
// that failed counts as unreadable, never as "no account".
WorkdayAccount workday_credentials(const PortalEnv& env, std::string_view link, std::string_view ats);

// The in-use host set: the hosts an engine run is signing in to now, shown as "signing_in". A host signed
// in to by two runs at once stays in it until both have ended.
void mark_signing_in(const std::string& host);
void release_host(const std::string& host);
std::vector<std::string> hosts_signing_in();

// Keeps a host in the in-use set for its lifetime.
class SigningIn {
 public:
  explicit SigningIn(std::string host) : host_(std::move(host)) { mark_signing_in(host_); }
  ~SigningIn() { release_host(host_); }
  SigningIn(const SigningIn&) = delete;
  SigningIn& operator=(const SigningIn&) = delete;

 private:
  std::string host_;
};

}  // namespace ombrel::portal
