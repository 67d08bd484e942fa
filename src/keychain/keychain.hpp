// This computer's secrets in the keychain, with bounded waits.
//
// A keychain call can hang behind an access prompt that nobody answers. Every read, write and delete the
// worker must not wait on runs on a short-lived named thread; the caller waits at most 5 s (on the
// injected clock) and then leaves the thread to finish alone. At most one such read per item is out at
// a time. The changes of one item (writes and deletes) run one after another in the order they were
// asked for, so a change left behind by a time-out lands before, never after, a later change of that
// item. Values read or written are held in zeroing buffers.
//
//   Keychain::get                 one read, no deadline: the text, or nothing (failures logged)
//   Keychain::read                one read, no deadline: Value / Absent / Failed kept apart
//   Keychain::read_device_token   "device-token", no deadline (the start-up check's late read)
//   Keychain::read_device_token_bounded, read_user_session, read_portal_item, read_bounded
//                                 timed reads on "keychain-read" / "keychain-rd-ses" threads
//   Keychain::start_read          the same read, for a caller that waits on its own terms
//   Keychain::set, set_portal_item  timed writes ("keychain-write"); no answer in time is a failure
//   Keychain::begin_set           the same write taken on under a lock, waited for after it is released
//   Keychain::set_in_background, delete_in_background   a change nobody waits for, which says when it ran
//   Keychain::search_in_background  the accounts of a service's items, told when the search answers
//   Keychain::delete_with_timeout, delete_portal_item, clear_all   timed deletes ("keychain-clear")
//   Keychain::delete_all_portal_items  every job-site item, found by the keychain's search first
//   Keychain::begin_clear_all, begin_clear   clear_all (or some of its items) taken on under a lock, run
//                                 after it is released: one after the other, each in a wait or all in one
//   Keychain::wait_deadline       one wait limit from now, for calls that share a wait
//
// One Keychain (and its copies) per process: the order of an item's changes is kept among them.
//
// Items: service = the application identifier for "device-token", "user-session" and
// "lockbox-key"; service = identifier + ".portal" for job-site passwords (account = the host, or
// the host + "#prev" for the previous copy).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/secret_text.hpp"
#include "core/crypto/secure_buffer.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/named_thread.hpp"
#include "core/runtime/oneshot.hpp"
#include "keychain/store.hpp"

namespace ombrel::keychain {

inline constexpr std::string_view kDeviceTokenAccount = "device-token";
inline constexpr std::string_view kUserSessionAccount = "user-session";
inline constexpr std::string_view kLockKeyAccount = "lockbox-key";
inline constexpr std::string_view kPortalServiceSuffix = ".portal";
inline constexpr std::string_view kPreviousSuffix = "#prev";
// How long a caller waits for a keychain thread.
inline constexpr std::chrono::seconds kWaitLimit{5};

// What becomes of a write whose caller stopped waiting for it.
enum class LateWrite {
  // It runs in its turn: a value the caller could not confirm may still be stored.
  Lands,
  // It reads the item first and writes only once it knows what it replaces (PendingWrite::wait_replacing):
  // a read that fails fails the write. It never runs if it had not started; one that had and then succeeds
  // is undone before any later change of the item runs: what it replaced is put back (the item deleted when
  // it held nothing). For a value nobody may find once its caller reported the failure, and whose write must
  // not lose what was there.
  Withdrawn,
};

// One read's answer. An empty item is Absent; a platform failure is Failed, never Absent.
struct ReadAnswer {
  enum class Kind { Value, Absent, Failed };
  Kind kind = Kind::Absent;
  core::SecureBuffer value;  // the text, for Value; zeroed when released

  static ReadAnswer absent() { return {}; }
  ReadAnswer clone() const { return {kind, value.clone()}; }
  // A copy of the text, for Value; zeroing it is the caller's.
  std::optional<std::string> text() const {
    return kind == Kind::Value ? std::optional<std::string>(value.text()) : std::nullopt;
  }
};

// A read with a deadline. TimedOut carries the receiving end of the abandoned read's answer: a caller
// may go on waiting on it (on a blocking thread), or drop it to discard a late answer.
struct TimedRead {
  enum class Kind { Value, Absent, Failed, TimedOut };
  Kind kind = Kind::Absent;
  core::SecureBuffer value;  // the text, for Value; zeroed when released
  std::optional<core::OneShotReceiver<ReadAnswer>> late;

  // A copy of the text, for Value; zeroing it is the caller's.
  std::optional<std::string> text() const {
    return kind == Kind::Value ? std::optional<std::string>(value.text()) : std::nullopt;
  }
};

class PendingClear;
class PendingWrite;
struct ItemChange;

class Keychain {
 public:
  // `clock` must outlive the Keychain; threads left behind hold only the store.
  Keychain(std::shared_ptr<Store> store, const core::Clock& clock, std::string app_identifier,
           core::Duration wait_limit = kWaitLimit);

  const std::string& service() const { return service_; }
  const std::string& portal_service() const { return portal_service_; }
  const core::Clock& clock() const { return *clock_; }
  // One wait limit from now: the deadline of calls that share one wait.
  core::MonoTime wait_deadline() const;

  // The text when the item exists and is not empty; nothing silently when it is missing; nothing
  // after the warning "keychain read failed: {}" when the read fails.
  std::optional<std::string> get(std::string_view service, std::string_view account) const;
  // The same read with its outcome kept apart.
  ReadAnswer read(std::string_view service, std::string_view account) const;

  // Reads the item on a new thread named `thread_name` and waits at most the wait limit. While a read of
  // the item is still out (behind an unanswered prompt), a new caller shares its answer instead of
  // starting a second thread. A read that cannot be started, or whose thread ended without an answer,
  // gives Failed; no answer in time logs `timeout_warning` (with the limit in whole seconds) and gives
  // TimedOut.
  TimedRead read_bounded(std::string_view service, std::string_view account, core::ThreadName thread_name,
                         std::string_view timeout_warning) const;
  // The same read without a wait: its answer arrives on the receiver, which reports Closed when the read
  // could not be started or ended without an answer.
  core::OneShotReceiver<ReadAnswer> start_read(std::string_view service, std::string_view account,
                                               core::ThreadName thread_name) const;

  // The start-up read of the device token ("keychain-read", 5 s).
  TimedRead read_device_token_bounded() const;
  // The device token without a deadline.
  std::optional<std::string> read_device_token() const;
  // The stored refresh token of the user session ("keychain-rd-ses", 5 s).
  TimedRead read_user_session() const;
  // A job-site item ("keychain-read", 5 s).
  TimedRead read_portal_item(std::string_view account) const;

  // Creates or replaces an item on a thread named "keychain-write", after every change of the item asked for
  // before it, and waits at most the wait limit: no answer by then fails with TimedOut, and `late` says
  // what becomes of the write.
  std::expected<void, KeychainError> set(std::string_view service, std::string_view account,
                                         std::string_view value, LateWrite late = LateWrite::Lands) const;
  // The same write, taken on now and waited for later (PendingWrite::wait): it takes its place in the
  // item's line at once, so a change of the item asked for after this call (an unpair's delete) runs after
  // it. Never waits on the keychain.
  PendingWrite begin_set(std::string_view service, std::string_view account, std::string_view value,
                         LateWrite late = LateWrite::Lands) const;
  // The same write, nobody waiting for it: it runs in its turn whenever the keychain answers, and `done` is
  // then called with whether it wrote, on the thread that ran it (the caller's own when no thread could be
  // started, so it must neither wait nor take a lock the caller may hold).
  void set_in_background(std::string_view service, std::string_view account, std::string_view value,
                         std::function<void(bool written)> done) const;
  // A delete nobody waits for, the same way: `done` says whether the item is gone. With `only_if`, it removes
  // only a value that passes the test, as PendingClear::only_if does.
  void delete_in_background(std::string_view service, std::string_view account,
                            std::function<void(bool deleted)> done,
                            std::function<bool(std::string_view value)> only_if = {}) const;
  // The accounts of every item of `service` this program wrote, found by the keychain's search on a thread
  // named "keychain-search", however long it takes: `done` is called once with the answer on that thread (on
  // the caller's own, with a failure, when no thread could be started), so it must neither wait nor take a
  // lock the caller may hold.
  using SearchAnswer = std::expected<std::vector<std::string>, KeychainError>;
  void search_in_background(std::string_view service, std::function<void(SearchAnswer)> done) const;
  // A job-site item, withdrawn when not answered in time (its caller reports the password as not saved, so it
  // must not turn up later). Fails with "keychain unavailable: {}" or "could not write the job site
  // password: {}".
  std::expected<void, std::string> set_portal_item(std::string_view account, std::string_view value) const;

  // Deletes on a thread named "keychain-clear", after every change of the item asked for before it, and
  // waits at most the wait limit; a missing item is silent, a failure (a locked keyring too) logs "keychain
  // delete failed: {}", no answer in time logs a warning and the delete still runs later.
  void delete_with_timeout(std::string_view service, std::string_view account) const;
  void delete_portal_item(std::string_view account) const;
  // Deletes every job-site item: first the keychain's search lists the items of the job-site service
  // ("keychain-search"; one that fails is tried again, up to three times in all, and then logged as "keychain
  // search failed: {}"), then these accounts and every other one it found (such as one whose write landed
  // without its row) are deleted. Each delete runs after the changes of its item asked for before it, and
  // none of an item changed since this call (a new pairing's password). The search and all deletes together
  // wait at most one wait limit: a hung keychain costs one wait, not one for each item. Deletes not answered
  // by then run later alone, with one warning; a search answered late still deletes what it found.
  // True when every item is known gone: the search answered and every delete succeeded in time.
  bool delete_all_portal_items(std::span<const std::string> accounts) const;
  // The same within a wait that ends at `deadline`, shared with other calls.
  bool delete_all_portal_items(std::span<const std::string> accounts, core::MonoTime deadline) const;
  // Deletes "device-token", "user-session" and "lockbox-key", in this order. Never fails.
  void clear_all() const;
  // The same deletes, taken on now and run later (see PendingClear). Never waits on the keychain.
  PendingClear begin_clear_all() const;
  // Deletes of these items of the application's service, taken on the same way.
  PendingClear begin_clear(std::span<const std::string_view> accounts) const;

 private:
  friend class PendingClear;
  friend class PendingWrite;
  struct Pending;
  // Puts a change at the end of its item's line and lets the line run; a held change stays there, holding
  // up the changes behind it, until release() or drop().
  void enqueue(const std::shared_ptr<ItemChange>& change) const;
  // Lets a held change run, or takes it out of its line unrun.
  void release(const std::shared_ptr<ItemChange>& change) const;
  void drop(const std::shared_ptr<ItemChange>& change) const;
  // Starts a runner for the change's line when its first change may run and none runs.
  void kick(const std::shared_ptr<ItemChange>& change) const;
  // Waits until the change has run, the deadline passed or `stop` was requested. True when it ran.
  bool await(const std::shared_ptr<ItemChange>& change, core::MonoTime deadline,
             const std::stop_token& stop = {}) const;
  // Waits for a delete until the deadline; past it, logs the time-out warning and leaves it to run alone.
  void await_delete(const std::shared_ptr<ItemChange>& change, core::MonoTime deadline) const;
  void warn_unanswered_delete() const;
  // The accounts of the job-site service, tried again after a failure until the deadline; nothing when no try
  // succeeded in time (a search still out then deletes what it finds, except items changed since `mark`).
  std::optional<std::vector<std::string>> search_portal_items(std::uint64_t mark,
                                                              core::MonoTime deadline) const;

  std::shared_ptr<Store> store_;
  // Reads in flight and the lines of changes, shared with the threads left behind.
  std::shared_ptr<Pending> pending_;
  const core::Clock* clock_;
  std::string service_;
  std::string portal_service_;
  core::Duration wait_limit_;
};

// Deletes of "device-token", "user-session" and "lockbox-key" taken on (Keychain::begin_clear_all) and
// run later, once the caller has let go of its locks. The deletes take their places in their items' lines
// at once, so a new pairing's writes come after them and are never undone by them. Dropping it unrun gives
// the items up without deleting them.
class PendingClear {
 public:
  PendingClear(PendingClear&& other) noexcept;
  PendingClear& operator=(PendingClear&&) = delete;
  PendingClear(const PendingClear&) = delete;
  PendingClear& operator=(const PendingClear&) = delete;
  ~PendingClear();

  // Before running: the delete of `account` removes only a value that passes `test`; another value is left as
  // it is, and that delete counts as done, as it does for an item that is not there.
  void only_if(std::string_view account, std::function<bool(std::string_view value)> test);

  // The deletes, in order, each on its "keychain-clear" thread and waited for at most the wait limit.
  void run() &&;
  // The deletes one after another within one wait that ends at `deadline`, stopping at the first that is not
  // known done: a failure (a locked keyring whose unlock was refused: the next would only ask again) or no
  // answer by then (that one runs on alone, with the warning). The deletes after it are given up. The
  // accounts not known gone, in order.
  std::vector<std::string> run_until(core::MonoTime deadline) &&;

 private:
  friend class Keychain;
  PendingClear(const Keychain& keychain, std::vector<std::shared_ptr<ItemChange>> deletes)
      : keychain_(keychain), deletes_(std::move(deletes)) {}
  Keychain keychain_;
  std::vector<std::shared_ptr<ItemChange>> deletes_;
  std::size_t next_ = 0;  // the first delete not yet run
};

// A write taken on (Keychain::begin_set) and not yet waited for. Dropped unwaited, it still runs in its turn.
class PendingWrite {
 public:
  PendingWrite(PendingWrite&&) noexcept = default;
  PendingWrite& operator=(PendingWrite&&) = delete;
  PendingWrite(const PendingWrite&) = delete;
  PendingWrite& operator=(const PendingWrite&) = delete;
  ~PendingWrite() = default;

  // Waits at most the wait limit from now, as Keychain::set does; a stop requested meanwhile ends the wait
  // as the time-out would (TimedOut, and the write's LateWrite applies).
  std::expected<void, KeychainError> wait(const std::stop_token& stop = {}) &&;
  // The same wait for a Withdrawn write, giving what it replaced: the item's earlier value, or none.
  std::expected<core::SecretText, KeychainError> wait_replacing(const std::stop_token& stop = {}) &&;

 private:
  friend class Keychain;
  PendingWrite(const Keychain& keychain, std::shared_ptr<ItemChange> change)
      : keychain_(keychain), change_(std::move(change)) {}
  Keychain keychain_;
  std::shared_ptr<ItemChange> change_;
};

}  // namespace ombrel::keychain
