#include "keychain/keychain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log/log.hpp"
#include "core/runtime/monitor.hpp"

namespace ombrel::keychain {

namespace {

constexpr std::string_view kReadTimeoutWarning =
    "the keychain did not answer in {}s — starting on the pairing screen; this is usually an unanswered "
    "access prompt";
constexpr std::string_view kSessionReadTimeoutWarning =
    "the keychain did not answer a user-session read in {}s";
constexpr std::array<std::string_view, 3> kPairingItems{kDeviceTokenAccount, kUserSessionAccount,
                                                        kLockKeyAccount};

using ItemKey = std::pair<std::string, std::string>;

ItemKey key_of(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}

// The read itself, shared by the caller's thread and the reading threads (which must not touch
// the Keychain object: it may be gone before they end).
ReadAnswer read_item(Store& store, std::string_view service, std::string_view account) {
  auto result = store.get(service, account);
  if (!result) {
    log::warn(log::target::kKeychain, "keychain read failed: {}", result.error().text());
    return ReadAnswer{ReadAnswer::Kind::Failed, {}};
  }
  if (!result->has_value() || (*result)->empty()) return ReadAnswer::absent();
  return ReadAnswer{ReadAnswer::Kind::Value, std::move(**result)};
}

// A missing item is no error; any other failure is logged, a keyring that stays locked too: the item is still
// there.
std::expected<void, KeychainError> delete_item(Store& store, std::string_view service,
                                               std::string_view account) {
  auto removed = store.remove(service, account);
  if (!removed) log::warn(log::target::kKeychain, "keychain delete failed: {}", removed.error().text());
  return removed;
}

// The accounts of the service's items, in byte order.
std::expected<std::vector<std::string>, KeychainError> search_accounts(Store& store,
                                                                       std::string_view service) {
  auto found = store.accounts(service);
  if (found) std::sort(found->begin(), found->end());
  return found;
}

void warn_failed_search(const KeychainError& error) {
  log::warn(log::target::kKeychain, "keychain search failed: {}", error.text());
}

// A search of the job-site service handed from its thread to the caller, under Pending's monitor.
struct PortalSearch {
  bool waiting = true;  // the caller still waits for the answer; once not, the thread acts on it alone
  std::optional<std::expected<std::vector<std::string>, KeychainError>> answer;
};

// Tries of a search that fails, within one forget's wait.
constexpr int kSearchTries = 3;

std::int64_t whole_seconds(core::Duration duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

}  // namespace

// One write or delete of an item, from the moment it is asked for until it has run (or is taken back).
struct ItemChange {
  enum class Kind { Write, Delete };
  enum class Stage {
    Held,     // in its line, not yet allowed to run (a clear taken on under a lock)
    Waiting,  // in its line, to run in its turn
    Running,  // in the keychain now
    Done,     // ran (result set), or was taken out of its line unrun
  };

  ItemKey key;
  Kind kind = Kind::Delete;
  core::SecureBuffer value;  // for a write; zeroed once written
  LateWrite late = LateWrite::Lands;
  // A delete removes only a value that passes it.
  std::function<bool(std::string_view)> only_if;
  // Called once the change has run, outside the lock.
  std::function<void(bool)> on_done;
  // What a Withdrawn write replaced; set before it is Done.
  std::optional<core::SecureBuffer> replaced;
  // The rest under Pending's monitor.
  Stage stage = Stage::Waiting;
  // Its caller gave up on a write that had started and wants it undone.
  bool undo = false;
  std::expected<void, KeychainError> result;
};

using ChangePtr = std::shared_ptr<ItemChange>;

struct Keychain::Pending {
  // The changes of one item, in the order they were asked for; only the first may be in the keychain.
  struct Line {
    std::deque<ChangePtr> changes;
    bool running = false;  // a thread is taking the changes in turn
  };

  core::Monitor monitor;
  // Callers waiting for the answer of the read of an item that is out.
  std::map<ItemKey, std::vector<core::OneShotSender<ReadAnswer>>> reads;
  std::map<ItemKey, Line> lines;
  // Changes asked for so far, and for each item changed the count when its last change was asked for: a
  // search answered late tells by them the items changed since it started.
  std::uint64_t asked = 0;
  std::map<ItemKey, std::uint64_t> last_asked;

  // The callers of the read of `key`, who now get no further answer from it.
  std::vector<core::OneShotSender<ReadAnswer>> take_readers(const ItemKey& key) {
    auto lock = monitor.lock();
    auto node = reads.extract(key);
    return node ? std::move(node.mapped()) : std::vector<core::OneShotSender<ReadAnswer>>{};
  }

  // Under the lock: claims the line of `key` for a runner when its first change may run and nobody runs it.
  bool claim(const ItemKey& key) {
    const auto line = lines.find(key);
    if (line == lines.end() || line->second.running || line->second.changes.empty()) return false;
    if (line->second.changes.front()->stage != ItemChange::Stage::Waiting) return false;
    line->second.running = true;
    return true;
  }

  // Under the lock: takes a change that has not started out of its line.
  void remove(const ChangePtr& change) {
    if (const auto line = lines.find(change->key); line != lines.end()) {
      std::erase(line->second.changes, change);
      if (line->second.changes.empty() && !line->second.running) lines.erase(line);
    }
    change->stage = ItemChange::Stage::Done;
    change->value.clear();
    monitor.notify_all();
  }

  // Under the lock: puts a change at the end of its item's line.
  void push(const ChangePtr& change) {
    lines[change->key].changes.push_back(change);
    last_asked[change->key] = ++asked;
  }

  // Puts a change at the end of its item's line and lets the line run.
  static void enqueue(const std::shared_ptr<Store>& store, const std::shared_ptr<Pending>& pending,
                      const ChangePtr& change) {
    {
      auto lock = pending->monitor.lock();
      pending->push(change);
    }
    kick(store, pending, change->key);
  }

  // Starts a runner for the line of `key` when its first change may run and none runs.
  static void kick(const std::shared_ptr<Store>& store, const std::shared_ptr<Pending>& pending,
                   const ItemKey& key) {
    {
      auto lock = pending->monitor.lock();
      if (!pending->claim(key)) return;
    }
    try {
      core::spawn_thread("keychain-change", [store, pending, key] {
        run_line(*store, *pending, key, true);
      }).detach();
    } catch (const std::system_error&) {
      // No thread: the line runs here, without a deadline.
      run_line(*store, *pending, key, false);
    }
  }

  // Under the lock: puts a delete in line for each of these items of `service` that no change was asked for
  // since `mark` (a count of `asked`), in the order given; the caller lets them run. Under the one lock, no
  // change asked for meanwhile can come before them.
  std::vector<ChangePtr> line_up_deletes(const std::string& service, const std::vector<std::string>& accounts,
                                         std::uint64_t mark) {
    std::vector<ChangePtr> deletes;
    for (const auto& account : accounts) {
      const ItemKey key = key_of(service, account);
      if (const auto changed = last_asked.find(key); changed != last_asked.end() && changed->second > mark)
        continue;
      auto change = std::make_shared<ItemChange>();
      change->key = key;
      push(change);
      deletes.push_back(std::move(change));
    }
    return deletes;
  }

  // The runner of a line claimed with claim(): the changes one after another, until the line is empty or
  // its first change is held. `own_thread` names the thread after the change it runs.
  static void run_line(Store& store, Pending& pending, const ItemKey& key, bool own_thread) {
    auto lock = pending.monitor.lock();
    for (;;) {
      Line& line = pending.lines.at(key);
      if (line.changes.empty()) {
        pending.lines.erase(key);
        return;
      }
      const ChangePtr change = line.changes.front();
      if (change->stage != ItemChange::Stage::Waiting) {
        line.running = false;
        return;
      }
      change->stage = ItemChange::Stage::Running;
      lock.unlock();
      if (own_thread && change->kind == ItemChange::Kind::Write) {
        core::set_current_thread_name("keychain-write");
      } else if (own_thread) {
        core::set_current_thread_name("keychain-clear");
      }
      std::expected<void, KeychainError> result = change->kind == ItemChange::Kind::Write
                                                      ? write_item(store, *change)
                                                      : delete_item_if(store, *change);
      change->value.clear();
      lock.lock();
      if (change->undo && result) {
        // Nobody took this value as stored: what it replaced is back before the item's next change can run.
        lock.unlock();
        if (change->replaced) {
          (void)store.set(key.first, key.second, change->replaced->text());
        } else {
          (void)delete_item(store, key.first, key.second);
        }
        lock.lock();
      }
      change->result = std::move(result);
      change->stage = ItemChange::Stage::Done;
      std::erase(pending.lines.at(key).changes, change);
      pending.monitor.notify_all();
      if (change->on_done) {
        const auto done = std::exchange(change->on_done, nullptr);
        const bool succeeded = change->result.has_value();
        lock.unlock();
        done(succeeded);
        lock.lock();
      }
    }
  }

  // A Withdrawn write reads what it replaces first; without knowing that it writes nothing.
  static std::expected<void, KeychainError> write_item(Store& store, ItemChange& change) {
    const auto& [service, account] = change.key;
    if (change.late == LateWrite::Withdrawn) {
      auto before = store.get(service, account);
      if (!before) return std::unexpected(std::move(before.error()));
      if (before->has_value() && !(*before)->empty()) change.replaced = std::move(**before);
    }
    return store.set(service, account, change.value.text());
  }

  static std::expected<void, KeychainError> delete_item_if(Store& store, const ItemChange& change) {
    const auto& [service, account] = change.key;
    if (change.only_if) {
      auto current = store.get(service, account);
      if (!current) {
        log::warn(log::target::kKeychain, "keychain delete failed: {}", current.error().text());
        return std::unexpected(std::move(current.error()));
      }
      // Gone already, or another value: left as it is.
      if (!current->has_value() || (*current)->empty() || !change.only_if((*current)->text())) return {};
    }
    return delete_item(store, service, account);
  }
};

Keychain::Keychain(std::shared_ptr<Store> store, const core::Clock& clock, std::string app_identifier,
                   core::Duration wait_limit)
    : store_(std::move(store)),
      pending_(std::make_shared<Pending>()),
      clock_(&clock),
      service_(std::move(app_identifier)),
      portal_service_(service_ + std::string(kPortalServiceSuffix)),
      wait_limit_(wait_limit) {}

std::optional<std::string> Keychain::get(std::string_view service, std::string_view account) const {
  return read_item(*store_, service, account).text();
}

ReadAnswer Keychain::read(std::string_view service, std::string_view account) const {
  return read_item(*store_, service, account);
}

core::OneShotReceiver<ReadAnswer> Keychain::start_read(std::string_view service, std::string_view account,
                                                       core::ThreadName thread_name) const {
  const ItemKey key = key_of(service, account);
  auto [sender, receiver] = core::make_oneshot<ReadAnswer>();
  bool first = false;
  {
    auto lock = pending_->monitor.lock();
    auto& readers = pending_->reads[key];
    first = readers.empty();
    readers.push_back(std::move(sender));
  }
  if (first) {
    try {
      core::spawn_thread(thread_name, [store = store_, pending = pending_, key]() mutable {
        ReadAnswer answer = read_item(*store, key.first, key.second);
        auto readers = pending->take_readers(key);
        for (auto& reader : readers) std::move(reader).send(answer.clone());
      }).detach();
    } catch (const std::system_error&) {
      // No thread, no read: every caller waiting on it is told so.
      pending_->take_readers(key);
    }
  }
  return std::move(receiver);
}

TimedRead Keychain::read_bounded(std::string_view service, std::string_view account,
                                 core::ThreadName thread_name, std::string_view timeout_warning) const {
  const auto deadline = clock_->deadline_after(wait_limit_);
  auto receiver = start_read(service, account, thread_name);
  auto answer = receiver.receive_until(*clock_, deadline);
  if (answer) {
    switch (answer->kind) {
      case ReadAnswer::Kind::Value:
        return TimedRead{TimedRead::Kind::Value, std::move(answer->value), std::nullopt};
      case ReadAnswer::Kind::Failed:
        return TimedRead{TimedRead::Kind::Failed, {}, std::nullopt};
      case ReadAnswer::Kind::Absent:
        return TimedRead{};
    }
  }
  if (answer.error() == core::ReceiveError::Closed)
    return TimedRead{TimedRead::Kind::Failed, {}, std::nullopt};
  log::warn(log::target::kKeychain, fmt::runtime(timeout_warning), whole_seconds(wait_limit_));
  return TimedRead{TimedRead::Kind::TimedOut, {}, std::move(receiver)};
}

TimedRead Keychain::read_device_token_bounded() const {
  return read_bounded(service_, kDeviceTokenAccount, "keychain-read", kReadTimeoutWarning);
}

std::optional<std::string> Keychain::read_device_token() const { return get(service_, kDeviceTokenAccount); }

TimedRead Keychain::read_user_session() const {
  return read_bounded(service_, kUserSessionAccount, "keychain-rd-ses", kSessionReadTimeoutWarning);
}

TimedRead Keychain::read_portal_item(std::string_view account) const {
  return read_bounded(portal_service_, account, "keychain-read", kReadTimeoutWarning);
}

std::expected<void, KeychainError> Keychain::set(std::string_view service, std::string_view account,
                                                 std::string_view value, LateWrite late) const {
  return begin_set(service, account, value, late).wait();
}

PendingWrite Keychain::begin_set(std::string_view service, std::string_view account, std::string_view value,
                                 LateWrite late) const {
  auto change = std::make_shared<ItemChange>();
  change->key = key_of(service, account);
  change->kind = ItemChange::Kind::Write;
  change->value = core::SecureBuffer::copy_of(value);
  change->late = late;
  enqueue(change);
  return PendingWrite(*this, std::move(change));
}

std::expected<void, KeychainError> PendingWrite::wait(const std::stop_token& stop) && {
  const auto deadline = keychain_.clock_->deadline_after(keychain_.wait_limit_);
  if (keychain_.await(change_, deadline, stop)) return change_->result;
  if (stop.stop_requested())
    return std::unexpected(
        KeychainError{KeychainError::Kind::TimedOut, "the wait for the keychain was stopped"});
  return std::unexpected(KeychainError{
      KeychainError::Kind::TimedOut,
      fmt::format("the keychain did not answer within {}s", whole_seconds(keychain_.wait_limit_))});
}

std::expected<core::SecretText, KeychainError> PendingWrite::wait_replacing(const std::stop_token& stop) && {
  const std::shared_ptr<ItemChange> change = change_;
  auto written = std::move(*this).wait(stop);
  if (!written) return std::unexpected(std::move(written.error()));
  // Done: the runner touches it no more.
  if (!change->replaced) return core::SecretText();
  core::SecretText replaced(std::move(*change->replaced));
  change->replaced.reset();
  return replaced;
}

void Keychain::set_in_background(std::string_view service, std::string_view account, std::string_view value,
                                 std::function<void(bool written)> done) const {
  auto change = std::make_shared<ItemChange>();
  change->key = key_of(service, account);
  change->kind = ItemChange::Kind::Write;
  change->value = core::SecureBuffer::copy_of(value);
  change->on_done = std::move(done);
  enqueue(change);
}

void Keychain::delete_in_background(std::string_view service, std::string_view account,
                                    std::function<void(bool deleted)> done,
                                    std::function<bool(std::string_view value)> only_if) const {
  auto change = std::make_shared<ItemChange>();
  change->key = key_of(service, account);
  change->on_done = std::move(done);
  change->only_if = std::move(only_if);
  enqueue(change);
}

void Keychain::search_in_background(std::string_view service, std::function<void(SearchAnswer)> done) const {
  auto shared_done = std::make_shared<std::function<void(SearchAnswer)>>(std::move(done));
  try {
    core::spawn_thread("keychain-search", [store = store_, service = std::string(service), shared_done] {
      (*shared_done)(search_accounts(*store, service));
    }).detach();
  } catch (const std::system_error&) {
    (*shared_done)(std::unexpected(KeychainError{KeychainError::Kind::Failed, "the search could not start"}));
  }
}

std::expected<void, std::string> Keychain::set_portal_item(std::string_view account,
                                                           std::string_view value) const {
  auto written = set(portal_service_, account, value, LateWrite::Withdrawn);
  if (written) return {};
  if (written.error().kind == KeychainError::Kind::Unavailable)
    return std::unexpected(written.error().text());
  return std::unexpected("could not write the job site password: " + written.error().text());
}

void Keychain::enqueue(const ChangePtr& change) const { Pending::enqueue(store_, pending_, change); }

void Keychain::release(const ChangePtr& change) const {
  {
    auto lock = pending_->monitor.lock();
    if (change->stage == ItemChange::Stage::Held) change->stage = ItemChange::Stage::Waiting;
  }
  kick(change);
}

void Keychain::drop(const ChangePtr& change) const {
  {
    auto lock = pending_->monitor.lock();
    if (change->stage != ItemChange::Stage::Held) return;
    pending_->remove(change);
  }
  kick(change);
}

void Keychain::kick(const ChangePtr& change) const { Pending::kick(store_, pending_, change->key); }

bool Keychain::await(const ChangePtr& change, core::MonoTime deadline, const std::stop_token& stop) const {
  auto lock = pending_->monitor.lock();
  const auto done = [&] { return change->stage == ItemChange::Stage::Done; };
  if (pending_->monitor.wait_until(lock, *clock_, deadline, stop, done)) return true;
  if (change->kind == ItemChange::Kind::Write && change->late == LateWrite::Withdrawn) {
    if (change->stage == ItemChange::Stage::Running) {
      change->undo = true;
    } else {
      pending_->remove(change);
    }
  }
  return false;
}

void Keychain::await_delete(const ChangePtr& change, core::MonoTime deadline) const {
  if (await(change, deadline)) return;
  warn_unanswered_delete();
}

void Keychain::warn_unanswered_delete() const {
  log::warn(
      log::target::kKeychain,
      "the keychain did not answer a delete within {}s — proceeding with the local unpair anyway; this is "
      "usually an unanswered access prompt",
      whole_seconds(wait_limit_));
}

void Keychain::delete_with_timeout(std::string_view service, std::string_view account) const {
  const auto deadline = clock_->deadline_after(wait_limit_);
  auto change = std::make_shared<ItemChange>();
  change->key = key_of(service, account);
  enqueue(change);
  await_delete(change, deadline);
}

void Keychain::delete_portal_item(std::string_view account) const {
  delete_with_timeout(portal_service_, account);
}

std::optional<std::vector<std::string>> Keychain::search_portal_items(std::uint64_t mark,
                                                                      core::MonoTime deadline) const {
  std::optional<KeychainError> failure;
  for (int tries = 0; tries < kSearchTries; ++tries) {
    auto search = std::make_shared<PortalSearch>();
    auto run_search = [store = store_, pending = pending_, search, service = portal_service_, mark] {
      auto found = search_accounts(*store, service);
      std::vector<ChangePtr> late;
      {
        auto lock = pending->monitor.lock();
        if (search->waiting) {
          search->answer = std::move(found);
          pending->monitor.notify_all();
          return;
        }
        if (found) late = pending->line_up_deletes(service, *found, mark);
      }
      if (!found) warn_failed_search(found.error());
      for (const auto& change : late) Pending::kick(store, pending, change->key);
    };
    try {
      core::spawn_thread("keychain-search", run_search).detach();
    } catch (const std::system_error&) {
      // No thread: the search runs here, without a deadline.
      run_search();
    }
    auto lock = pending_->monitor.lock();
    if (!pending_->monitor.wait_until(lock, *clock_, deadline, {},
                                      [&] { return search->answer.has_value(); })) {
      search->waiting = false;
      return std::nullopt;
    }
    if (*search->answer) return std::move(**search->answer);
    failure = search->answer->error();
  }
  warn_failed_search(*failure);
  return std::nullopt;
}

core::MonoTime Keychain::wait_deadline() const { return clock_->deadline_after(wait_limit_); }

bool Keychain::delete_all_portal_items(std::span<const std::string> accounts) const {
  return delete_all_portal_items(accounts, wait_deadline());
}

bool Keychain::delete_all_portal_items(std::span<const std::string> accounts, core::MonoTime deadline) const {
  std::uint64_t mark = 0;
  {
    auto lock = pending_->monitor.lock();
    mark = pending_->asked;
  }
  // The search first, then the deletes: a keychain may fail a whole search when an item it lists is deleted
  // before the search has read it.
  const auto found = search_portal_items(mark, deadline);
  std::vector<std::string> items;
  std::set<std::string, std::less<>> listed;
  for (const auto& account : accounts) {
    if (listed.insert(account).second) items.push_back(account);
  }
  if (found) {
    for (const auto& account : *found) {
      if (listed.insert(account).second) items.push_back(account);
    }
  }
  std::vector<ChangePtr> deletes;
  {
    auto lock = pending_->monitor.lock();
    deletes = pending_->line_up_deletes(portal_service_, items, mark);
  }
  for (const auto& change : deletes) kick(change);
  // Past the deadline this only looks: each delete not done is left in its line to run alone.
  bool unanswered = false;
  bool failed = !found;
  for (const auto& change : deletes) {
    if (!await(change, deadline)) {
      unanswered = true;
    } else if (!change->result) {
      failed = true;
    }
  }
  if (unanswered) warn_unanswered_delete();
  return !unanswered && !failed;
}

void Keychain::clear_all() const { begin_clear_all().run(); }

PendingClear Keychain::begin_clear_all() const { return begin_clear(kPairingItems); }

PendingClear Keychain::begin_clear(std::span<const std::string_view> accounts) const {
  std::vector<ChangePtr> deletes;
  for (auto account : accounts) {
    auto change = std::make_shared<ItemChange>();
    change->key = key_of(service_, account);
    change->stage = ItemChange::Stage::Held;
    enqueue(change);
    deletes.push_back(std::move(change));
  }
  return PendingClear(*this, std::move(deletes));
}

PendingClear::PendingClear(PendingClear&& other) noexcept
    : keychain_(other.keychain_), deletes_(std::move(other.deletes_)), next_(std::exchange(other.next_, 0)) {
  other.deletes_.clear();
}

PendingClear::~PendingClear() {
  for (; next_ < deletes_.size(); ++next_) keychain_.drop(deletes_[next_]);
}

void PendingClear::only_if(std::string_view account, std::function<bool(std::string_view value)> test) {
  auto lock = keychain_.pending_->monitor.lock();
  for (std::size_t i = next_; i < deletes_.size(); ++i) {
    if (deletes_[i]->key.second == account && deletes_[i]->stage == ItemChange::Stage::Held) {
      deletes_[i]->only_if = test;
    }
  }
}

void PendingClear::run() && {
  for (; next_ < deletes_.size(); ++next_) {
    const auto deadline = keychain_.wait_deadline();
    keychain_.release(deletes_[next_]);
    keychain_.await_delete(deletes_[next_], deadline);
  }
}

std::vector<std::string> PendingClear::run_until(core::MonoTime deadline) && {
  std::vector<std::string> left;
  for (; next_ < deletes_.size(); ++next_) {
    const auto& change = deletes_[next_];
    keychain_.release(change);
    const bool answered = keychain_.await(change, deadline);
    if (!answered) keychain_.warn_unanswered_delete();
    if (!answered || !change->result) break;
  }
  for (std::size_t i = next_; i < deletes_.size(); ++i) left.push_back(deletes_[i]->key.second);
  // The one that was not known done was let go; the rest are given up.
  if (next_ < deletes_.size()) ++next_;
  for (std::size_t i = next_; i < deletes_.size(); ++i) keychain_.drop(deletes_[i]);
  next_ = deletes_.size();
  return left;
}

}  // namespace ombrel::keychain
