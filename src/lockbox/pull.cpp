/*
 * Runs one lockbox pull from request to acknowledgement, as a straight sequence in which any step
 * can end it. A snapshot of the worker state fixes the pairing at the start, and later steps
 * compare against it or go through the host, which refuses once that pairing has ended. Opened
 * boxes become rows, and those rows drive the notices, the acknowledgement and the requeues, in
 * that order. Notices come before the acknowledgement, so a pull cut short between them leaves the
 * boxes unacknowledged, not closed without a word to the person.
 */
#include "lockbox/pull.hpp"

#include <fmt/format.h>

#include <set>

#include "api/edge_call.hpp"
#include "config/map_file.hpp"
#include "core/log/log.hpp"
#include "lockbox/key_store.hpp"
#include "lockbox/removed_sites.hpp"
#include "lockbox/vault.hpp"
#include "portal/host.hpp"

namespace ombrel::lockbox {
namespace {

using worker::NoticeDraft;
using worker::NoticeKind;
using worker::NoticeSeverity;

struct PullRequest {
  std::uint32_t limit = kPullLimit;
  static constexpr auto json_record() {
    return json::record("PullRequest", json::required("limit", &PullRequest::limit));
  }
};

struct AckResult {
  std::string box_id;
  std::string outcome;
  static constexpr auto json_record() {
    return json::record("AckResult", json::required("box_id", &AckResult::box_id),
                        json::required("outcome", &AckResult::outcome));
  }
};

struct AckRequest {
  std::vector<AckResult> results;
  std::vector<std::string> notices_seen;
  std::string idempotency_key;
  static constexpr auto json_record() {
    return json::record("AckRequest", json::required("results", &AckRequest::results),
                        json::required("notices_seen", &AckRequest::notices_seen),
                        json::required("idempotency_key", &AckRequest::idempotency_key));
  }
};

struct LockboxAckResponse {
  std::int64_t closed = 0;
  static constexpr auto json_record() {
    return json::record("LockboxAckResponse", json::defaulted("closed", &LockboxAckResponse::closed));
  }
};

struct RequeueRequest {
  std::string portal_host;
  std::string idempotency_key;
  static constexpr auto json_record() {
    return json::record("RequeueRequest", json::required("portal_host", &RequeueRequest::portal_host),
                        json::required("idempotency_key", &RequeueRequest::idempotency_key));
  }
};

struct RequeuePortalParksResponse {
  // Kept as raw JSON because nothing here reads it; only the key has to be present.
  nlohmann::json requeued;
  static constexpr auto json_record() {
    return json::record("RequeuePortalParksResponse",
                        json::required("requeued", &RequeuePortalParksResponse::requeued));
  }
};

// A notice's host is text from the backend. It becomes the draft's portal_host only if normalising
// leaves it unchanged; otherwise the notice still names it in its wording but is tied to no site.
std::optional<std::string> host_if_normal(const std::string& host) {
  return portal::normalize_host(host) == host ? std::optional(host) : std::nullopt;
}

// Whether the state copied now is still the pairing the pull began under.
bool same_pairing(const PullState& now, const PullState& began) {
  // All three values must match, so a new token, device or account each counts as another pairing.
  return now.client.device_token() == began.client.device_token() && now.device_id == began.device_id &&
         now.account_id == began.account_id;
}

// Clears the pull flag however the pull ends.
struct PullEnded {
  LockboxPullHost& host;
  ~PullEnded() { host.pull_ended(); }
};

}  // namespace

// Builds the drafts in a fixed order: returned boxes, replaced passwords one by one, one summary
// of new passwords, then at most one failure. It touches no state, so the caller decides whether
// they are added.
std::vector<NoticeDraft> pull_notices(const std::vector<LockboxNotice>& notices,
                                      const std::vector<OpenedBox>& rows) {
  std::vector<NoticeDraft> drafts;
  // A notice with any other reason produces no draft, yet pull_lockbox still acknowledges it as
  // seen.
  for (const auto& notice : notices) {
    if (notice.reason == "device_unpaired") {
      drafts.push_back(
          {.kind = NoticeKind::LockboxReturned,
           .severity = NoticeSeverity::NeedsYou,
           .title = "A password from your phone didn't arrive",
           .detail = fmt::format(
               "This computer was unpaired before it picked it up. Add the password for {} again.",
               notice.host),
           .portal_host = host_if_normal(notice.host),
           .names = {notice.host}});
    } else if (notice.reason == "expired") {
      drafts.push_back(
          {.kind = NoticeKind::LockboxReturned,
           .severity = NoticeSeverity::NeedsYou,
           .title = "A password from your phone expired",
           .detail =
               fmt::format("It waited 7 days for this computer. Add the password for {} again.", notice.host),
           .portal_host = host_if_normal(notice.host),
           .names = {notice.host}});
    }
  }

  std::vector<std::string> saved_hosts;
  for (const auto& row : rows) {
    // A replaced password gets its own notice needing attention, while first-time saves are
    // gathered for the summary below.
    if (row.outcome != LockboxOutcome::Stored || !row.host) continue;
    if (row.replaced) {
      drafts.push_back(
          {.kind = NoticeKind::LockboxSaved,
           .severity = NoticeSeverity::NeedsYou,
           .title = fmt::format("Your phone or the web replaced the saved password for {}.", *row.host),
           .detail = "Not you? Put the old one back, then re-pair this computer.",
           .portal_host = *row.host,
           .names = {*row.host}});
    } else {
      saved_hosts.push_back(*row.host);
    }
  }
  if (saved_hosts.size() == 1) {
    drafts.push_back({.kind = NoticeKind::LockboxSaved,
                      .severity = NoticeSeverity::Info,
                      .title = fmt::format("Password from your phone saved for {}", saved_hosts[0]),
                      .portal_host = saved_hosts[0],
                      .names = {saved_hosts[0]}});
  } else if (saved_hosts.size() > 1) {
    // Hosts are not deduplicated, so the title counts boxes: two boxes for one site read as 2
    // passwords, with the host listed twice, and still link to that site. Two different sites
    // leave the link empty.
    const bool one_site = std::all_of(saved_hosts.begin(), saved_hosts.end(),
                                      [&](const std::string& host) { return host == saved_hosts[0]; });
    drafts.push_back({.kind = NoticeKind::LockboxSaved,
                      .severity = NoticeSeverity::Info,
                      .title = fmt::format("{} passwords from your phone saved", saved_hosts.size()),
                      .detail = fmt::format("{}", fmt::join(saved_hosts, ", ")),
                      .portal_host = one_site ? std::optional(saved_hosts[0]) : std::nullopt,
                      .names = saved_hosts});
  }

  bool failed = false;
  std::set<std::string> failed_hosts;
  for (const auto& row : rows) {
    // A superseded box is neither saved nor failed, so the person is told nothing about it.
    if (row.outcome == LockboxOutcome::Stored || row.outcome == LockboxOutcome::Superseded) continue;
    failed = true;
    if (row.host) failed_hosts.insert(*row.host);
  }
  // However many boxes failed, one notice is written. It links to a site only when the failed rows
  // name exactly one distinct host: two failures for the same site link to it, while failures for
  // two sites, or with no host known, link to none.
  if (failed) {
    drafts.push_back(
        {.kind = NoticeKind::LockboxFailed,
         .severity = NoticeSeverity::NeedsYou,
         .title = "Couldn't open a password from your phone",
         .detail = "Add it again.",
         .portal_host = failed_hosts.size() == 1 ? std::optional(*failed_hosts.begin()) : std::nullopt});
  }
  return drafts;
}

void requeue_portal_parks(const api::ApiClient& client, const std::string& host) {
  if (!client.device_token()) return;
  // The key is made once, outside the retrying call, so every retry carries the same one and can
  // be recognised as the same request.
  const RequeueRequest request{host, api::new_idempotency_key()};
  const auto reply = api::edge_call_retrying<RequeuePortalParksResponse>(client, kRequeuePortalParksFunction,
                                                                         request, api::kNeedsDeviceToken);
  if (!reply) log::warn(log::target::kWorker, "requeue_portal_parks failed: {}", reply.error().code_text());
}

void pull_lockbox(LockboxPullHost& host) {
  const portal::PortalEnv& env = host.env();
  // Pruning comes before the pairing check, so it also happens on a computer that is not paired.
  prune_lockbox_prev(env, env.unix_now());

  const PullState state = host.copy_state();
  // The dereferences of device and account id further down rely on this check.
  if (!state.device_id || !state.account_id || !state.client.device_token()) return;

  // Two layers: the outer optional stays empty if the host never made the request, and the inner
  // value holds the reply or its error.
  std::optional<std::expected<LockboxPullResponse, api::ApiError>> asked;
  host.call([&](const api::ApiClient& client) {
    asked.emplace(api::edge_call_retrying<LockboxPullResponse>(client, kPullFunction, PullRequest{},
                                                               api::kNeedsDeviceToken));
  });
  // Its pairing ended before or while it asked: nothing of it counts, not even its failure.
  if (!asked || !same_pairing(host.copy_state(), state)) return;
  const auto& pulled = *asked;
  if (!pulled) {
    // A rejected token is passed on for re-checking instead of being logged as an ordinary
    // failure. Either way nothing is acknowledged.
    if (pulled.error().rejects_device_token()) {
      host.reverify_device_token("worker-register");
    } else {
      log::warn(log::target::kWorker, "lockbox pull failed: {}", pulled.error().code_text());
    }
    return;
  }
  // Leaving here spares a keychain read when there is nothing to open or tell.
  if (pulled->boxes.empty() && pulled->notices.empty()) return;

  // Declared outside the block because the rows are needed after the key is gone.
  std::vector<OpenedBox> rows;
  {
    // A keychain that failed or did not answer ends the pull unacknowledged: the boxes come again.
    LockKeyRead key = read_lock_key(env.keychain, *state.device_id);
    if (key.kind == LockKeyRead::Kind::Unanswered) return;

    FileVault vault(env);
    OpeningContext context;
    // Points into the key read above, which must therefore outlive the context. It is null when
    // the read was answered but gave no key.
    context.lock_key = key.key ? &*key.key : nullptr;
    context.device_id = *state.device_id;
    context.account_id = *state.account_id;
    context.now = env.unix_now();
    context.vault = &vault;
    // A box is asked for while its site's wall is on record, unless it was sealed before the person removed
    // the site's password; it waits while that removal is not yet on the server's clock.
    if (state.clock_offset) place_removals(env, *state.clock_offset);
    // Both files are read again for each box, so a change made during the pull counts. A box
    // sealed at second 100 is refused if the removal is at 100 or later, and accepted if it is at
    // 99.
    context.asked = [&env](const BoxRow& box) {
      return config::read_number_map(env.data_dir, config::kLockboxWallsFile).contains(box.host) &&
             !sealed_before_removal(env.data_dir, box.host, box.iat);
    };
    context.held_back = [&env](const BoxRow& box) { return removal_unplaced(env.data_dir, box.host); };
    // Takes a fresh copy of the state at each call, so the opening step can notice an unpairing
    // while it runs.
    context.paired = [&host, &state] { return same_pairing(host.copy_state(), state); };
    rows = open_boxes(pulled->boxes, context);
  }  // the key's secret is zeroed here
  // Unpaired meanwhile: nothing of this pull is told or acknowledged; the boxes belong to the old pairing.
  if (!same_pairing(host.copy_state(), state)) return;

  // Results come from the rows, not from the boxes received, so a box that got no row is not
  // acknowledged.
  AckRequest ack;
  for (const auto& row : rows) ack.results.push_back({row.box_id, std::string(outcome_word(row.outcome))});
  for (const auto& notice : pulled->notices) ack.notices_seen.push_back(notice.box_id);

  // The pairing may end right here too: then nothing is told or acknowledged either.
  if (!host.add_notices(pull_notices(pulled->notices, rows))) return;

  // The acknowledgement and the requeues, and each of their retries, go only while the pairing holds.
  if (!ack.results.empty() || !ack.notices_seen.empty()) {
    ack.idempotency_key = api::new_idempotency_key();
    // The returned value says only that the request was made. A failed acknowledgement is logged
    // and the requeues still go out; only an ended pairing stops the pull.
    const bool sent = host.call([&](const api::ApiClient& client) {
      const auto acked =
          api::edge_call_retrying<LockboxAckResponse>(client, kAckFunction, ack, api::kNeedsDeviceToken);
      // A failure after a stop was requested is the expected result of the pairing ending, so it
      // is not logged.
      if (!acked && !client.stop.stop_requested())
        log::warn(log::target::kWorker, "lockbox ack failed: {}", acked.error().code_text());
    });
    if (!sent) return;
  }

  std::set<std::string> requeued;
  for (const auto& row : rows) {
    // The insert is tested last, so only stored hosts enter the set, and a second stored box for
    // the same site does not requeue it again.
    if (row.outcome != LockboxOutcome::Stored || !row.host || !requeued.insert(*row.host).second) continue;
    if (!host.call([&](const api::ApiClient& client) { requeue_portal_parks(client, *row.host); })) return;
  }
}

void lockbox_pull_task(LockboxPullHost& host) {
  // Must be constructed before the pull starts, so that its destructor runs on every early return
  // and on an exception that unwinds through here.
  const PullEnded ended{host};
  pull_lockbox(host);
}

}  // namespace ombrel::lockbox
