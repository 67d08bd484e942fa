// The real program taking turns between its revokes and its pairings, and waiting on a failing backend as
// long as it has been failing, on an account that takes one worker: a pairing that gets its owed token back
// keeps it; a device owed only through its keychain item is given back before a register even when the
// keyring answered late; a device refused for itself is tried again when its log says; and an outage of the
// revoke route while paired does not keep the devices owed long after it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "api/backend_paths.hpp"
#include "one_device_program.hpp"
#include "worker/pairing/unpair_record.hpp"
#include "worker_program.hpp"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Seen = fakes::OneDeviceAccount::Seen;
using ombrel::testing::eventually;
using ombrel::testing::start_panel_worker;
using ombrel::testing::while_running;
using ombrel::testing::worker_log;
using ombrel::testing::worker_logged;

const std::string kHeartbeat = api::edge_path(api::kHeartbeatFunction);

// The times of the revokes that carried `token`.
std::vector<Clock::time_point> revokes_of(const std::vector<Seen>& seen, std::string_view token) {
  std::vector<Clock::time_point> at;
  for (const Seen& one : seen) {
    if (one.kind == Seen::Kind::Revoke && one.token == token) at.push_back(one.at);
  }
  return at;
}

// The waits the worker's log announced, in order, after each failed revoke of the device of `token`.
std::vector<std::chrono::seconds> announced_waits(const std::string& log, std::string_view token) {
  const std::regex line("giving back device with token " + worker::token_fingerprint(token) +
                        R"( failed \([^)]*\); trying again in (\d+)s)");
  std::vector<std::chrono::seconds> waits;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    waits.emplace_back(std::stoi((*it)[1].str()));
  return waits;
}

std::string seconds_text(Clock::duration d) {
  std::ostringstream out;
  out << std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0 << "s";
  return out.str();
}

class GiveBackTurnsProgram : public ombrel::testing::OneDeviceProgram {
 protected:
  // Paired and working: a beat carrying the paired token was answered.
  void wait_until_working(core::Child& worker) {
    ASSERT_TRUE(while_running(
        worker, home_.path(), [&] { return backend_.count(kHeartbeat) >= 1; }, 90s))
        << worker_log(home_.path());
    ASSERT_EQ(backend_.requests_to(kHeartbeat).front().header("X-Ombrel-Device-Token"), kPairedToken);
  }
};

// Paired, with the backend down for revokes when the person unpairs; the backend then fails revokes until the
// next registration, which hands the same device and token back, as a backend that registers the same
// computer again may. The pairing's own revoke before its register fails and the register is answered: from
// then on the backend answers revokes, and the token, live again, must not be given back by a revoke that the
// answer let go. The pairing works past the longest wait the failure could have begun.
TEST_F(GiveBackTurnsProgram, ARePairingThatGetsTheOwedTokenBackKeepsItOnceTheBackendAnswersAgain) {
  ASSERT_NO_FATAL_FAILURE(paired_before_the_start());
  account_.answer_live_devices(backend_, kHeartbeat, {.body = R"({"commands":[]})"});
  account_.fail_revokes(true);
  core::Child worker = start_panel_worker(home_.path());
  ASSERT_NO_FATAL_FAILURE(wait_until_working(worker));
  ASSERT_NO_FATAL_FAILURE(unpair_in_the_panel(worker));
  ASSERT_TRUE(while_running(
      worker, home_.path(), [&] { return account_.wait_for_revokes(1, 0s); }, 60s))
      << worker_log(home_.path());
  account_.refuse_revokes_until_a_register();
  account_.fail_revokes(false);
  account_.hand_back_at_next_register(std::string(kPairedToken), 0);
  const std::size_t beats_before = backend_.count(kHeartbeat);

  pair_in_the_panel(worker, 1);
  ASSERT_TRUE(while_running(
      worker, home_.path(),
      [&] { return worker_logged(home_.path(), "paired successfully: device=dev-0, account=acct-one"); },
      60s))
      << worker_log(home_.path());
  const std::vector<Seen> seen = account_.seen();
  const auto registered = std::ranges::find(seen, Seen::Kind::Register, &Seen::kind);
  ASSERT_NE(registered, seen.end());
  ASSERT_NE(registered, seen.begin());
  const Seen& own_try = *std::prev(registered);
  ASSERT_EQ(own_try.kind, Seen::Kind::Revoke);
  ASSERT_EQ(own_try.token, kPairedToken);
  ASSERT_EQ(own_try.status, 503) << "the pairing's own try before its register was not the one refused";
  const Clock::time_point register_at = registered->at;

  // The wait the pairing's failure began lasts as long as the backend had been failing, 15 s at least; the
  // pairing beats at once and again 30 s later, each answered only while its token is on the account.
  const Clock::duration failing = own_try.at - seen.front().at;
  const Clock::time_point watched_until = register_at + std::max<Clock::duration>(failing, 15s) + 5s;
  const auto lost = [&] { return account_.live().empty(); };
  ASSERT_TRUE(while_running(
      worker, home_.path(),
      [&] {
        return lost() || (Clock::now() >= watched_until && backend_.count(kHeartbeat) >= beats_before + 2);
      },
      90s))
      << worker_log(home_.path());
  const auto beats = backend_.requests_to(kHeartbeat);
  for (std::size_t i = beats_before; i < beats.size(); ++i)
    EXPECT_EQ(beats[i].header("X-Ombrel-Device-Token"), kPairedToken);

  for (const Seen& one : account_.seen()) {
    if (one.kind == Seen::Kind::Revoke && one.at > register_at) {
      EXPECT_NE(one.token, kPairedToken)
          << "the live token was revoked " << seconds_text(one.at - register_at) << " after its register";
    }
  }
  EXPECT_EQ(account_.live(), (std::vector<std::string>{std::string(kPairedToken)}));
  EXPECT_EQ(device_token(), kPairedToken);
  EXPECT_FALSE(worker_logged(home_.path(), "device token rejected")) << worker_log(home_.path());
  EXPECT_TRUE(worker_logged(home_.path(), "device dev-0 is paired again: it is no longer given back"))
      << worker_log(home_.path());
  ombrel::testing::stop_in_order(worker, home_.path());
}

// The keyring does not answer at the start, so the worker starts on the pairing screen and its search of the
// give-back items waits; a device an earlier run let go of is owed only through its item (the record names
// nothing). The keyring answers again and the person types the code at once: the device is given back
// before the register, which is not refused.
TEST_F(GiveBackTurnsProgram, APairingAfterTheKeyringAnsweredLateGivesBackTheDeviceOwedOnlyInItsItemFirst) {
  const std::vector<std::string> owed = owe_devices_from_an_earlier_run(1);
  ASSERT_FALSE(
      std::filesystem::exists(ombrel::testing::worker_data_dir(home_.path()) / worker::kGiveBackFile));
  frozen_.emplace();
  core::Child worker = start_panel_worker(home_.path());
  ASSERT_TRUE(while_running(
      worker, home_.path(), [&] { return panel_.shows("heading", "Pair this computer"); }, 90s))
      << worker_log(home_.path());
  // The keyring answers once the calls begun after the start's read have given up too, as when the person
  // answers the unlock prompt late; the search of the give-back items begun beside them is still out.
  ASSERT_TRUE(while_running(
      worker, home_.path(),
      [&] {
        return worker_logged(home_.path(),
                             "the keychain did not list the tokens of the devices given back") ||
               worker_logged(home_.path(), "the keychain did not answer a user-session read");
      },
      30s))
      << worker_log(home_.path());
  frozen_.reset();

  pair_in_the_panel(worker, 1);
  const std::vector<Seen> seen = account_.seen();
  const auto registered = std::ranges::find(seen, Seen::Kind::Register, &Seen::kind);
  ASSERT_NE(registered, seen.end());
  ASSERT_EQ(registered->status, 200) << "the registration was refused\n" << worker_log(home_.path());
  const auto revoked = std::ranges::find_if(seen, [&](const Seen& one) {
    return one.kind == Seen::Kind::Revoke && one.token == owed.front() && one.status == 200;
  });
  EXPECT_LT(revoked, registered) << "the owed device was not given back before the register";
  expect_paired_as(worker, 1);
  ombrel::testing::stop_in_order(worker, home_.path());
}

// Paired and working, with devices an earlier run let go of that the backend refuses for themselves (403)
// while it answers everything else. Each device is tried again when its own log line says, 15 s and then
// 30 s later, whatever the answered pulls and beats in between; none is tried a fourth time within a minute.
TEST_F(GiveBackTurnsProgram, ADeviceRefusedForItselfIsTriedAgainWhenItsLogSaysWhileThePairingWorks) {
  constexpr std::size_t kOwed = 50;
  ASSERT_NO_FATAL_FAILURE(paired_before_the_start());
  const std::vector<std::string> owed = owe_devices_from_an_earlier_run(kOwed);
  account_.fail_revokes(true, 403);
  core::Child worker = start_panel_worker(home_.path());
  ASSERT_NO_FATAL_FAILURE(wait_until_working(worker));

  const auto tries_of_each_at_least = [&](std::size_t tries) {
    const std::vector<Seen> seen = account_.seen();
    return std::ranges::all_of(
        owed, [&](const std::string& token) { return revokes_of(seen, token).size() >= tries; });
  };
  ASSERT_TRUE(while_running(
      worker, home_.path(), [&] { return tries_of_each_at_least(1); }, 60s))
      << worker_log(home_.path());
  const Clock::time_point first = account_.seen().front().at;
  const std::size_t beats = backend_.count(kHeartbeat);
  ASSERT_TRUE(while_running(
      worker, home_.path(), [&] { return tries_of_each_at_least(3); }, 90s))
      << worker_log(home_.path());
  // A fourth try is due 60 s after the third at the earliest.
  EXPECT_FALSE(eventually(
      [&] {
        const std::vector<Seen> seen = account_.seen();
        return std::ranges::any_of(
            owed, [&](const std::string& token) { return revokes_of(seen, token).size() > 3; });
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max<Clock::duration>(first + 60s - Clock::now(), 0s))))
      << "a device was tried a fourth time within a minute";
  EXPECT_GE(backend_.count(kHeartbeat), beats + 1) << "the backend answered no beat meanwhile";

  const std::vector<Seen> seen = account_.seen();
  const std::string log = worker_log(home_.path());
  for (const std::string& token : owed) {
    const auto tries = revokes_of(seen, token);
    const auto waits = announced_waits(log, token);
    ASSERT_GE(waits.size(), tries.size() - 1) << token << "\n" << log;
    EXPECT_EQ(waits.front(), 15s) << token;
    // Each try when the line of the one before said, give or take how long a round of them takes.
    for (std::size_t k = 1; k < tries.size(); ++k) {
      const Clock::duration gap = tries[k] - tries[k - 1];
      if (gap >= waits[k - 1] - 50ms && gap <= waits[k - 1] + 10s) continue;
      ADD_FAILURE() << token << ": try " << k + 1 << " came " << seconds_text(gap)
                    << " after the one before; its log said " << waits[k - 1].count() << "s";
      break;
    }
  }
  EXPECT_EQ(account_.live().size(), kOwed + 1);
  ombrel::testing::stop_in_order(worker, home_.path());
}

// Paired and working, with devices an earlier run let go of, when the revoke route goes down for 20 s
// while the backend answers the pairing's pulls and beats; the person unpairs meanwhile, and the worker
// then waits unpaired, asking the backend nothing. Once revokes are answered again, every device owed,
// the unpaired one too, is given back within about a minute.
TEST_F(GiveBackTurnsProgram, AfterARevokeOutageWhilePairedEveryDeviceOwedIsGivenBackSoonOnceUnpaired) {
  ASSERT_NO_FATAL_FAILURE(paired_before_the_start());
  ASSERT_EQ(owe_devices_from_an_earlier_run(3).size(), 3U);
  account_.fail_revokes(true);
  core::Child worker = start_panel_worker(home_.path());
  ASSERT_NO_FATAL_FAILURE(wait_until_working(worker));
  ASSERT_TRUE(while_running(
      worker, home_.path(), [&] { return account_.wait_for_revokes(1, 0s); }, 60s))
      << worker_log(home_.path());
  const Clock::time_point outage = account_.seen().front().at;
  ASSERT_NO_FATAL_FAILURE(unpair_in_the_panel(worker));
  ASSERT_TRUE(while_running(
      worker, home_.path(), [&] { return Clock::now() >= outage + 20s; }, 60s));
  account_.fail_revokes(false);
  const Clock::time_point answering = Clock::now();

  ASSERT_TRUE(while_running(
      worker, home_.path(), [&] { return account_.live().empty(); }, 60s))
      << "devices still owed a minute after the backend answered: " << account_.live().size() << "\n"
      << worker_log(home_.path());
  std::cout << "[ note     ] all given back " << seconds_text(Clock::now() - answering)
            << " after the backend answered again\n";
  ombrel::testing::stop_in_order(worker, home_.path());
}

}  // namespace
}  // namespace ombrel
