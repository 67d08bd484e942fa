/*
 * Exercises the lockbox vault against a CredentialEnv built anew for each case, which supplies the
 * keychain items, the data directory and the clock. A saved login is one keychain item under its
 * host; the copy it replaced sits under the host plus "#prev", and the time of that copy is kept
 * in lockbox_prev.json. Calls that read or replace a saved login are handed a turn from
 * take_save_turn(), which makes competing saves run one after the other. The later tests seal real
 * boxes, open them through open_boxes and check which password survives, as decided by the iat
 * times.
 */
#include "lockbox/vault.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <limits>

#include "config/map_file.hpp"
#include "core/log/capture_sink.hpp"
#include "lockbox/sealer.hpp"
#include "portal/index.hpp"
#include "portal/password.hpp"
#include "support/credential_env.hpp"

namespace ombrel::lockbox {
namespace {

using portal::testing::CredentialEnv;

const std::string kHost = "acme.wd5.myworkdayjobs.com";
// Only the keychain item carries the "#prev" suffix; the entry in the map file is keyed by the
// bare host.
const std::string kPrev = kHost + "#prev";
// Seconds in 7 days: 7 * 86'400 = 604'800.
constexpr std::int64_t kWeek = 604'800;

// Reads the raw bytes, whitespace included, so comparisons are exact. A file that cannot be opened
// reads as an empty string rather than raising an error.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the time alone, so a test that wants a complete previous copy must also put the "#prev"
// item. A failed ASSERT here returns from this helper only and the calling test runs on.
void set_prev_entry(CredentialEnv& env, const std::string& host, std::int64_t kept_at) {
  ASSERT_TRUE(config::update_number_map(env.dir.path(), config::kLockboxPrevFile,
                                        [&](config::NumberMap& m) { m[host] = kept_at; }));
}

TEST(Vault, SavedIatReadsTheTimeOnly) {
  struct Case {
    std::optional<std::string> item;
    SavedIat::State state;
    std::int64_t iat;
  };
  // An item counts as saved when the whole text is one JSON object and its iat is an integer or
  // absent. An absent iat reads as 0, older than any real box, while a string, a fraction or text
  // after the closing brace makes the item None. Missing username and password do not matter, as
  // the row with only an iat shows.
  const Case cases[] = {
      {std::nullopt, SavedIat::State::None, 0},
      {R"({"username":"u","password":"p","iat":1700000000,"source":"panel"})", SavedIat::State::Saved,
       1700000000},
      {R"({"username":"u","password":"p"})", SavedIat::State::Saved, 0},
      {R"({"iat":-9223372036854775808})", SavedIat::State::Saved, std::numeric_limits<std::int64_t>::min()},
      {R"({"iat":"5"})", SavedIat::State::None, 0},
      {R"({"iat":1.5})", SavedIat::State::None, 0},
      {R"({"iat":1} x)", SavedIat::State::None, 0},
      {R"([1])", SavedIat::State::None, 0},
      {"not json", SavedIat::State::None, 0},
      {"", SavedIat::State::None, 0},
  };
  for (const auto& c : cases) {
    CredentialEnv env;
    if (c.item) env.put_item(kHost, *c.item);
    FileVault vault(env.env);
    const SavedIat saved = vault.saved_iat(vault.take_save_turn(), kHost);
    EXPECT_EQ(saved.state, c.state) << c.item.value_or("(none)");
    EXPECT_EQ(saved.iat, c.iat) << c.item.value_or("(none)");
  }
}

// The item itself is valid, so TimedOut can only come from the failing read. It must not come back
// as None, which would tell the caller that nothing is saved and the host is free to write.
TEST(Vault, AKeychainThatFailsOrHangsDefersLikeATimeOut) {
  CredentialEnv env;
  env.put_item(kHost, R"({"iat":1})");
  FileVault vault(env.env);
  EXPECT_EQ(env.with_hung_keychain([&] { return vault.saved_iat(vault.take_save_turn(), kHost).state; }),
            SavedIat::State::TimedOut);
  // The hung read may still be running after saved_iat has given up on it. It has to finish before
  // the store's behaviour is changed, or it would overlap the next step.
  ASSERT_TRUE(env.wait_until_no_read_of(kHost));
  env.store->fail_with(keychain::KeychainError{keychain::KeychainError::Kind::Failed, "denied"});
  EXPECT_EQ(vault.saved_iat(vault.take_save_turn(), kHost).state, SavedIat::State::TimedOut);
  EXPECT_FALSE(vault.keep_previous(vault.take_save_turn(), kHost));
}

TEST(Vault, KeepPreviousCopiesTheSavedSecretOncePerWeek) {
  const std::string current = R"({"username":"u","password":"p\u00e9","iat":1,"source":"panel"})";
  struct Case {
    std::string name;
    std::optional<std::int64_t> entry_age;  // seconds before now; none: no entry
    std::optional<std::string> prev_item;
    bool current_saved;
    bool success;
    std::optional<std::string> prev_after;
    bool entry_is_now;
  };
  // The limit is inclusive: an entry 604'799 s old protects its copy, one 604'800 s old is
  // replaced. An entry protects nothing when its item is gone. With no saved login there is
  // nothing to copy and the call reports false.
  const Case cases[] = {
      {"first replacement", std::nullopt, std::nullopt, true, true, current, true},
      {"a copy younger than 7 days stays", kWeek - 1, "older copy", true, true, "older copy", false},
      {"an entry without its item gets a fresh copy", kWeek - 1, std::nullopt, true, true, current, true},
      {"an entry 7 days old gets a fresh copy", kWeek, "older copy", true, true, current, true},
      {"an entry from the far past", std::numeric_limits<std::int64_t>::max(), "older copy", true, true,
       current, true},
      {"nothing saved to copy", std::nullopt, std::nullopt, false, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    CredentialEnv env;
    // The entry is later compared with this exact value, which works because the clock moves only
    // when a test advances it.
    const std::int64_t now = env.now();
    if (c.entry_age) {
      // The largest age is a marker for the smallest possible timestamp. For that entry, now -
      // kept_at does not fit in 64 bits, so the age check has to cope with it without a plain
      // subtraction.
      const std::int64_t kept_at = *c.entry_age == std::numeric_limits<std::int64_t>::max()
                                       ? std::numeric_limits<std::int64_t>::min()
                                       : now - *c.entry_age;
      set_prev_entry(env, kHost, kept_at);
    }
    if (c.prev_item) env.put_item(kPrev, *c.prev_item);
    if (c.current_saved) env.put_item(kHost, current);
    FileVault vault(env.env);
    EXPECT_EQ(vault.keep_previous(vault.take_save_turn(), kHost), c.success) << c.name;
    EXPECT_EQ(env.item(kPrev), c.prev_after) << c.name;
    const auto prev = config::read_number_map(env.dir.path(), config::kLockboxPrevFile);
    // Where this is false the entry is left unchecked; the item comparison above already shows
    // whether a copy was made.
    if (c.entry_is_now) {
      EXPECT_EQ(prev.at(kHost), now) << c.name;
    }
  }
}

// The time has to be recorded before the copy is made. In the other order a failed map write would
// leave an old password in the keychain with no age to expire by.
TEST(Vault, KeepPreviousWritesNoItemWhenTheMapCannotBeWritten) {
  CredentialEnv env;
  // A regular file in place of the data directory makes every write below it fail, even for a user
  // whom permission bits would not stop.
  std::ofstream(env.dir.path() / "blocker") << "x";
  const portal::PortalEnv blocked = env.at(env.dir.path() / "blocker");
  env.put_item(kHost, R"({"iat":1})");
  FileVault vault(blocked);
  EXPECT_FALSE(vault.keep_previous(vault.take_save_turn(), kHost));
  EXPECT_FALSE(env.item(kPrev).has_value());
}

TEST(Vault, RemembersTheLastStoredBoxPerSite) {
  CredentialEnv env;
  FileVault vault(env.env);
  EXPECT_EQ(vault.stored_box_id(kHost), std::nullopt);
  vault.set_stored_box_id(kHost, "box-1");
  vault.set_stored_box_id("b.wd1.myworkdayjobs.com", "box-2");
  vault.set_stored_box_id(kHost, "box-3");
  EXPECT_EQ(vault.stored_box_id(kHost), "box-3");
  // The file is compact JSON with its keys in sorted order, and the second id for a host has
  // replaced the first.
  EXPECT_EQ(read_text(env.dir.path() / "lockbox_stored.json"),
            R"({"acme.wd5.myworkdayjobs.com":"box-3","b.wd1.myworkdayjobs.com":"box-2"})");

  // An unwritable data directory loses the entry silently.
  std::ofstream(env.dir.path() / "blocker") << "x";
  const portal::PortalEnv blocked = env.at(env.dir.path() / "blocker");
  FileVault blocked_vault(blocked);
  log::ScopedCapture capture;
  blocked_vault.set_stored_box_id(kHost, "box-4");
  // The id is not held in memory either: what could not be written reads back as absent, even from
  // the same vault object.
  EXPECT_EQ(blocked_vault.stored_box_id(kHost), std::nullopt);
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(Vault, SavesThroughTheJobSiteIndex) {
  CredentialEnv env;
  FileVault vault(env.env);
  EXPECT_TRUE(vault.save(vault.take_save_turn(), kHost, "ada", "pw", portal::PortalSource::Web, 1));
  EXPECT_TRUE(vault.save(vault.take_save_turn(), kHost, "ada", "pw2", portal::PortalSource::Phone,
                         2));  // always replaces
  EXPECT_EQ(portal::load_index(env.dir.path()).at(0).source, portal::PortalSource::Phone);
  // 254 characters but more than 254 bytes.
  std::string long_name;
  // Each pass adds one character of two bytes, giving 200 characters and 400 bytes. A limit of 254
  // counted in characters would let this name through.
  for (int i = 0; i < 200; ++i) long_name += "\xc3\xa9";
  EXPECT_FALSE(vault.save(vault.take_save_turn(), kHost, long_name, "pw", portal::PortalSource::Phone, 3));
  // The name and password are fine here; the save is refused because the host is not a job site
  // the index accepts.
  EXPECT_FALSE(
      vault.save(vault.take_save_turn(), "example.com", "ada", "pw", portal::PortalSource::Phone, 3));
}

// Ages against the 604'800 s limit: a is 604'799 s old and stays, b is exactly at the limit and
// goes. The extremes c and d check the arithmetic: the smallest time counts as very old, the
// largest lies in the future and stays.
TEST(PrunePrevious, DropsCopiesSevenDaysOldAndTheirItems) {
  CredentialEnv env;
  const std::int64_t now = env.now();
  set_prev_entry(env, "a.wd1.myworkdayjobs.com", now - kWeek + 1);
  set_prev_entry(env, "b.wd1.myworkdayjobs.com", now - kWeek);
  set_prev_entry(env, "c.wd1.myworkdayjobs.com", std::numeric_limits<std::int64_t>::min());
  set_prev_entry(env, "d.wd1.myworkdayjobs.com", std::numeric_limits<std::int64_t>::max());
  for (const char* host : {"a", "b", "c", "d"})
    env.put_item(fmt::format("{}.wd1.myworkdayjobs.com#prev", host), "x");

  prune_lockbox_prev(env.env, now);
  // The entry and its item must go together, so both the file and the four items are checked.
  EXPECT_EQ(read_text(env.dir.path() / "lockbox_prev.json"),
            fmt::format(R"({{"a.wd1.myworkdayjobs.com":{},"d.wd1.myworkdayjobs.com":{}}})", now - kWeek + 1,
                        std::numeric_limits<std::int64_t>::max()));
  EXPECT_TRUE(env.item("a.wd1.myworkdayjobs.com#prev").has_value());
  EXPECT_FALSE(env.item("b.wd1.myworkdayjobs.com#prev").has_value());
  EXPECT_FALSE(env.item("c.wd1.myworkdayjobs.com#prev").has_value());
  EXPECT_TRUE(env.item("d.wd1.myworkdayjobs.com#prev").has_value());
}

TEST(PrunePrevious, CreatesTheFileAndDeletesNothingWhenItCannotWrite) {
  CredentialEnv env;
  prune_lockbox_prev(env.env, env.now());
  // A run with nothing to prune still leaves a valid, empty map behind.
  EXPECT_EQ(read_text(env.dir.path() / "lockbox_prev.json"), "{}");

  std::ofstream(env.dir.path() / "blocker") << "x";
  const portal::PortalEnv blocked = env.at(env.dir.path() / "blocker");
  env.put_item(kPrev, "x");
  log::ScopedCapture capture;
  prune_lockbox_prev(blocked, env.now());
  // Unlike a lost stored box id, which is dropped without a word, a failed write of this map is
  // logged.
  EXPECT_TRUE(capture.sink().contains("could not persist lockbox_prev.json: "));
  EXPECT_TRUE(env.item(kPrev).has_value());
}

// The same two ids go into the sealer's request and into the opening context, so both sides work
// from equal values.
const std::string kDevice = "0b8f2f8e-0d3c-4c1e-9a51-3f0f6f1f2a10";
const std::string kAccount = "5a1e7c44-93f2-4b0e-8d6a-2c4b9e0f7d31";

LockKey device_key() {
  auto key = derive_key_pair();
  EXPECT_TRUE(key.has_value());
  key->device_id = kDevice;
  return std::move(*key);
}

// n becomes the last two hex digits of the id, so 1 gives ...fa01; it must stay within 0 to 255 to
// keep the UUID's length. The box lives for one day from iat, long enough for tests that open it
// hours later.
nlohmann::json box_spec(int n, std::int64_t iat, std::string_view password) {
  return {{"box_id", fmt::format("7d444840-9dc0-11d1-b245-5ffdce74fa{:02x}", n)},
          {"device_id", kDevice},
          {"host", kHost},
          {"iat", iat},
          {"exp", iat + 86'400},
          {"payload", {{"u", "ada"}, {"p", password}}}};
}

// The format applies to each byte of the key, giving two hex digits per byte with no separator.
// Rows come back in request order, so boxes[i] belongs to specs[i].
std::vector<BoxRow> seal_boxes(const LockKey& key, const std::vector<nlohmann::json>& specs) {
  return testing::seal({{"public_key", fmt::format("{:02x}", fmt::join(key.public_key, ""))},
                        {"account_id", kAccount},
                        {"boxes", specs}});
}

// The context only points at the key and the vault, so both must outlive it. The time is fixed
// when it is built: after the clock has moved, a new context is needed.
OpeningContext opening(const LockKey& key, FileVault& vault, std::int64_t now) {
  OpeningContext context;
  context.lock_key = &key;
  context.device_id = kDevice;
  context.account_id = kAccount;
  context.now = now;
  context.vault = &vault;
  context.asked = [](const BoxRow&) { return true; };
  return context;
}

TEST(Vault, OpeningWithTheFileVaultStoresOnceAndKeepsThePreviousCopy) {
  CredentialEnv env;
  const LockKey key = device_key();
  const std::string device = kDevice;
  const std::string account = kAccount;
  ASSERT_TRUE(portal::save_password(
      env.env,
      [] {
        portal::PortalSaveInput in;
        in.link_or_host = "acme.wd5.myworkdayjobs.com";
        in.username = "old";
        in.password = "old password";
        return in;
      }(),
      portal::PortalSource::Panel));
  // Taken as the raw item before any box is opened, since the previous copy must equal it in full
  // and not just hold the same password.
  const std::string saved_before = *env.item(kHost);

  const nlohmann::json request = {{"public_key", fmt::format("{:02x}", fmt::join(key.public_key, ""))},
                                  {"account_id", account},
                                  {"boxes",
                                   {{{"box_id", "7d444840-9dc0-11d1-b245-5ffdce74fa01"},
                                     {"device_id", device},
                                     {"host", kHost},
                                     {"iat", env.now()},
                                     {"exp", env.now() + 3600},
                                     {"origin", "web"},
                                     {"payload", {{"u", "new"}, {"p", "new password"}}}}}}};
  const auto boxes = testing::seal(request);

  FileVault vault(env.env);
  const OpeningContext context = opening(key, vault, env.now());

  const auto first = open_boxes(boxes, context);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (OpenedBox{boxes[0].box_id, LockboxOutcome::Stored, kHost, true}));
  EXPECT_EQ(env.item(kPrev), saved_before);
  EXPECT_NE(env.item(kHost)->find("new password"), std::string::npos);
  EXPECT_EQ(portal::load_index(env.dir.path()).at(0).source, portal::PortalSource::Web);

  // Delivered again after a lost acknowledgement: answered from the stored id, no second write.
  const auto writes_before = env.store->calls();
  const auto again = open_boxes(boxes, context);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].outcome, LockboxOutcome::Stored);
  EXPECT_EQ(env.store->calls(), writes_before);
}

// Boxes opened in separate pulls, hours after they were sealed (the computer was off): the password
// typed last wins whichever box this computer opens first.
TEST(Vault, OfTwoBoxesForOneSiteTheOneTypedLastWinsInEitherOrder) {
  // First and second give the order of opening, not of typing. The ages count back from start, so
  // the smaller number is the box sealed later.
  struct Case {
    std::string name;
    std::int64_t first_sealed_ago, second_sealed_ago;
    LockboxOutcome second_outcome;
    std::string kept_password;
  };
  // The second box loses only when it is clearly older. At 7'200 against 3'600 it is 3'600 s older
  // and is superseded; at 4'200 against 3'600 it is exactly 600 s older, which still counts as the
  // same time, and it is stored.
  const Case cases[] = {
      {"the newer box opened first", 3'600, 7'200, LockboxOutcome::Superseded, "typed first"},
      {"the older box opened first", 7'200, 3'600, LockboxOutcome::Stored, "typed second"},
      {"two boxes sealed within 600 s", 3'600, 3'600 + 600, LockboxOutcome::Stored, "typed second"},
  };
  const LockKey key = device_key();
  for (const auto& c : cases) {
    CredentialEnv env;
    const std::int64_t start = env.now();
    const auto boxes = seal_boxes(key, {box_spec(1, start - c.first_sealed_ago, "typed first"),
                                        box_spec(2, start - c.second_sealed_ago, "typed second")});
    FileVault vault(env.env);

    const auto first = open_boxes({boxes[0]}, opening(key, vault, env.now()));
    ASSERT_EQ(first.size(), 1u) << c.name;
    EXPECT_EQ(first[0].outcome, LockboxOutcome::Stored) << c.name;
    // The saved time is when the box was sealed, not when it was opened. With the opening time, a
    // box sealed later but still waiting would look older than the login and be dropped.
    EXPECT_EQ(vault.saved_iat(vault.take_save_turn(), kHost).iat, boxes[0].iat) << c.name;

    // The oldest box is then 7'200 + 7'200 = 14'400 s old, well inside its one-day life, so expiry
    // plays no part in the outcome.
    env.clock.advance(std::chrono::hours(2));
    const auto second = open_boxes({boxes[1]}, opening(key, vault, env.now()));
    ASSERT_EQ(second.size(), 1u) << c.name;
    EXPECT_EQ(second[0].outcome, c.second_outcome) << c.name;
    EXPECT_NE(env.item(kHost)->find(c.kept_password), std::string::npos) << c.name;
  }
}

// The person types a password in the panel while the pull opens an older box for the same site. Whichever
// save reaches the keychain first, the other waits for it, and the password typed last is the one kept.
TEST(Vault, APasswordTypedInThePanelDuringAPullOutlivesAnOlderBox) {
  struct Case {
    std::string name;
    bool box_first;
    LockboxOutcome box_outcome;
  };
  const Case cases[] = {
      {"the box is being saved when the panel saves", true, LockboxOutcome::Stored},
      {"the panel's save is under way when the box is opened", false, LockboxOutcome::Superseded},
  };
  const LockKey key = device_key();
  for (const auto& c : cases) {
    CredentialEnv env;
    // Two days old, so the box sealed an hour ago is newer than this login and may replace it when
    // it goes first.
    const std::string saved_before =
        fmt::format(R"({{"username":"ada","password":"saved long ago","iat":{},"source":"panel"}})",
                    env.now() - 2 * 86'400);
    env.put_item(kHost, saved_before);
    const auto boxes = seal_boxes(key, {box_spec(1, env.now() - 3'600, "typed on the phone")});
    FileVault vault(env.env);

    std::future<std::vector<OpenedBox>> opened;
    std::future<std::expected<portal::PortalRow, portal::SaveError>> typed;
    // Declared after the futures so that it is destroyed before them. A future from std::async
    // blocks in its destructor until its task ends, so an early return from a failed ASSERT would
    // hang if the store were not released first.
    const CredentialEnv::ReleaseOnExit release{*env.store};
    const auto open = [&] {
      opened =
          std::async(std::launch::async, [&] { return open_boxes(boxes, opening(key, vault, env.now())); });
    };
    const auto type = [&] {
      typed = std::async(std::launch::async, [&] {
        portal::PortalSaveInput in;
        in.link_or_host = kHost;
        in.username = "ada";
        in.password = "typed in the panel";
        in.replace = true;
        return portal::save_password(env.env, in, portal::PortalSource::Panel);
      });
    };

    // The first save is held inside its keychain write, still in its turn. The second starts only
    // once that is certain and the store is released only once the second is waiting, so the two
    // truly compete in a known order.
    env.store->hang("set");
    c.box_first ? open() : type();
    ASSERT_TRUE(env.store->wait_for_blocked(1)) << c.name;
    c.box_first ? type() : open();
    ASSERT_TRUE(env.clock.wait_for_parked(1)) << c.name << ": the second save waits for its turn";
    env.store->release();

    const auto rows = opened.get();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].outcome, c.box_outcome) << c.name;
    EXPECT_TRUE(typed.get().has_value()) << c.name;
    EXPECT_NE(env.item(kHost)->find("typed in the panel"), std::string::npos) << c.name;
    // Only opening a box keeps a previous copy. When the box goes first it copies the old login
    // and the panel's save leaves that copy alone; when the panel goes first the box is superseded
    // and nothing is copied.
    EXPECT_EQ(env.item(kPrev), c.box_first ? std::optional(saved_before) : std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace ombrel::lockbox
