/*
 * Finds the saved login for a Workday link, and keeps the process-wide set of hosts being signed
 * in to. The lookup checks the system name, the host and the index row before it turns to the
 * slower keychain. The set can be used from several threads, as its three functions each hold the
 * mutex while they touch it.
 */
#include "portal/workday_account.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "portal/host.hpp"
#include "portal/index.hpp"
#include "portal/password.hpp"

namespace ombrel::portal {
namespace {

struct InUse {
  std::mutex mutex;
  // A multiset, so two runs on one host hold two entries.
  std::multiset<std::string> hosts;
};

InUse& in_use() {
  static InUse set;
  return set;
}

}  // namespace

bool is_workday(std::string_view ats) {
  constexpr std::string_view kWorkday = "workday";
  return ats.size() == kWorkday.size() &&
         std::equal(ats.begin(), ats.end(), kWorkday.begin(), [](char a, char b) {
           // Folds ASCII capitals only, independent of the locale.
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

WorkdayAccount workday_credentials(const PortalEnv& env, std::string_view link, std::string_view ats) {
  WorkdayAccount account;
  if (!is_workday(ats)) return account;
  auto host = normalize_host(link);
  if (!host) return account;
  account.host = host;
  const auto rows = load_index(env.data_dir);
  // The index decides first: without a row the keychain is not asked, even if it holds an item.
  if (std::none_of(rows.begin(), rows.end(), [&](const PortalRow& row) { return row.host == *host; })) {
    account.kind = WorkdayAccount::Kind::NoAccount;
    return account;
  }
  const SecretRead read = read_portal_secret(env, *host);
  switch (read.kind) {
    case SecretRead::Kind::Absent:
      account.kind = WorkdayAccount::Kind::NoAccount;
      break;
    case SecretRead::Kind::Failed:
    case SecretRead::Kind::TimedOut:
      account.kind = WorkdayAccount::Kind::Unreadable;
      break;
    case SecretRead::Kind::Secret:
      account.kind = WorkdayAccount::Kind::Found;
      account.login.emplace(*host, read.secret.username, read.secret.password);
      break;
  }
  return account;
}

void mark_signing_in(const std::string& host) {
  auto& set = in_use();
  const std::scoped_lock lock(set.mutex);
  set.hosts.insert(host);
}

void release_host(const std::string& host) {
  auto& set = in_use();
  const std::scoped_lock lock(set.mutex);
  // Erasing by iterator takes out one entry; erasing by value would also drop the entry of another
  // run on the host. A host that is not in the set is ignored.
  if (const auto found = set.hosts.find(host); found != set.hosts.end()) set.hosts.erase(found);
}

std::vector<std::string> hosts_signing_in() {
  auto& set = in_use();
  const std::scoped_lock lock(set.mutex);
  std::vector<std::string> hosts;
  // Equal hosts lie next to each other in the sorted set, so each is listed once.
  std::unique_copy(set.hosts.begin(), set.hosts.end(), std::back_inserter(hosts));
  return hosts;
}

}  // namespace ombrel::portal
