/*
 * Runs sealed password boxes through open_box and open_boxes and checks the outcome, the returned
 * row, what reached storage and what was logged. A case starts as a JSON spec, testing::seal turns
 * a batch of specs into BoxRows, some rows are altered afterwards, and an OpeningContext supplies
 * the key, the ids, a fixed time, the vault and the callbacks. FakeVault holds the state that
 * carries over from one box to the next, so tests that need independent cases build a new one for
 * each. Two tests at the end cover the associated data and the base64url decoding by themselves.
 */
#include "lockbox/sealed_box.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>

#include "core/encoding/base64.hpp"
#include "core/log/capture_sink.hpp"
#include "lockbox/hex_util.hpp"
#include "lockbox/sealer.hpp"

namespace ombrel::lockbox {
namespace {

using Json = nlohmann::json;
using portal::PortalSource;

// Time is fixed, so limits can be tested to the second. The two extremes below are for boxes and
// saved passwords whose times would overflow careless 64-bit arithmetic.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const std::string kDevice = "0b8f2f8e-0d3c-4c1e-9a51-3f0f6f1f2a10";
const std::string kAccount = "5a1e7c44-93f2-4b0e-8d6a-2c4b9e0f7d31";
const std::string kHost = "acme.wd5.myworkdayjobs.com";

// An in-memory vault that records what opening asked of it.
class FakeVault final : public LockboxVault {
 public:
  struct Saved {
    std::int64_t iat;
    std::string username;
    std::string password;
    PortalSource source;
  };

  // The locks belong to this vault, so a turn taken in one case cannot hold up another. The
  // methods that take a SaveTurn expect the caller to hold one; the fake does not look at it.
  portal::SaveTurn take_save_turn() override { return portal::SaveTurn(locks, core::real_clock()); }
  SavedIat saved_iat(const portal::SaveTurn&, const std::string& host) override {
    // The timeout is tested before the lookup, so it hides a saved password too: the caller learns
    // that there was no answer, which is different from there being nothing saved.
    if (saved_iat_times_out) return SavedIat::timed_out();
    const auto it = saved.find(host);
    return it == saved.end() ? SavedIat::none() : SavedIat::saved(it->second.iat);
  }
  bool keep_previous(const portal::SaveTurn&, const std::string& host) override {
    // The attempt is recorded even when it is then reported as failed, so `kept` lists what was
    // asked for, not what succeeded.
    kept.push_back(host);
    return keep_previous_works;
  }
  std::optional<std::string> stored_box_id(const std::string& host) override {
    const auto it = stored.find(host);
    return it == stored.end() ? std::nullopt : std::optional(it->second);
  }
  void set_stored_box_id(const std::string& host, const std::string& box_id) override {
    stored[host] = box_id;
  }
  bool save(const portal::SaveTurn&, const std::string& host, std::string_view username,
            std::string_view password, PortalSource source, std::int64_t sealed_at) override {
    // Counts attempts, not successes: a failing save still raises it to 1 but leaves `saved`
    // untouched. A test can thus tell a save that failed from one that was never tried.
    ++saves;
    if (!save_works) return false;
    saved[host] = {sealed_at, std::string(username), std::string(password), source};
    return true;
  }

  portal::PortalLocks locks;
  std::map<std::string, Saved> saved;
  std::map<std::string, std::string> stored;
  std::vector<std::string> kept;
  int saves = 0;
  bool saved_iat_times_out = false;
  bool keep_previous_works = true;
  bool save_works = true;
};

class SealedBox : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the setup and the test body does not run, so no test works with an
  // empty key. `other` gets no device id because only its public key is used, as the key a box was
  // wrongly addressed or sealed to.
  void SetUp() override {
    auto pair = derive_key_pair();
    ASSERT_TRUE(pair.has_value());
    key = std::move(*pair);
    key.device_id = kDevice;
    auto other_pair = derive_key_pair();
    ASSERT_TRUE(other_pair.has_value());
    other = std::move(*other_pair);
  }

  // A valid box for this computer; each case changes what it needs.
  Json spec(int n) const {
    // n becomes the last two hex digits of the box id, so spec(10) ends in 0a. Boxes in one batch
    // need different n, because a box id already stored for a host is answered without saving
    // again.
    return {{"box_id", fmt::format("7d444840-9dc0-11d1-b245-5ffdce74fa{:02x}", n)},
            {"device_id", kDevice},
            {"host", kHost},
            {"iat", kNow - 60},
            {"exp", kNow + 3600},
            {"payload", {{"u", "ada@example.com"}, {"p", "correct horse battery staple"}}}};
  }

  // The boxes are sealed to `key` under kAccount unless a spec overrides that itself, as seal_to
  // and aad_account_id do in the outcome table.
  Json request(const std::vector<Json>& specs) const {
    return {{"public_key", testing::hex(key.public_key)}, {"account_id", kAccount}, {"boxes", specs}};
  }

  // The context keeps pointers to the fixture's key and the caller's vault, so both must outlive
  // it. `paired` stays unset, which does not stop a box from being stored. Only kHost counts as
  // asked for; a test with other hosts has to replace `asked`.
  OpeningContext context(FakeVault& vault) const {
    OpeningContext c;
    c.lock_key = &key;
    c.device_id = kDevice;
    c.account_id = kAccount;
    c.now = kNow;
    c.vault = &vault;
    c.asked = [](const BoxRow& box) { return box.host == kHost; };
    return c;
  }

  LockKey key;
  LockKey other;
};

std::string b64url(std::span<const std::uint8_t> bytes) {
  // The order of the alphabet is the encoding: value 62 is '-' and 63 is '_', where ordinary
  // base64 has '+' and '/'.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One or two bytes may be left over. Their missing low bits are zero and no '=' is added: one
  // byte gives two characters, two bytes give three. The single byte 'f' (0x66) splits into 25 and
  // 32, which is "Zg"; 31 bytes give 40 + 2 = 42 characters.
  if (bytes.size() - i == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63]};
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63]};
  }
  return out;
}

// Several cases break more than one rule, which pins the order of the checks. The computer is
// compared first, whatever else is wrong; then the key, before expiry; and decryption comes before
// the question whether the site was asked for, since the altered host line names a site nobody
// asked for and still ends as undecryptable.
TEST_F(SealedBox, EveryCheckEndsInItsOutcomeWord) {
  struct Case {
    std::string name;
    Json spec;
    std::string outcome;
    // Changes the row once it is sealed, for damage the sealer would not produce. Left null, the
    // box is opened as sealed.
    std::function<void(BoxRow&)> after_sealing = nullptr;
  };
  // Well formed and different from kDevice in its first digit only, so it fails by not matching,
  // not by its form. It also serves as a wrong account id.
  const std::string another_device = "1b8f2f8e-0d3c-4c1e-9a51-3f0f6f1f2a10";
  const std::string hex_pk = testing::hex(other.public_key);
  // Filler that was never encrypted. If its length were not refused first, decryption would fail
  // and the outcome would be undecryptable instead of malformed. Sealing adds 16 bytes to the
  // padded text: 1024 gives 1040 and 1536 gives 1552, both accepted, while 2048 gives 2064, which
  // is refused even when properly sealed.
  const std::vector<std::uint8_t> bytes_31(31, 7), bytes_33(33, 7), bytes_527(527, 7), bytes_1041(1041, 7),
      bytes_2064(2064, 7);
  // 254 two-byte characters make 508 bytes.
  std::string accented;
  for (int i = 0; i < 254; ++i) accented += "\xc3\xa9";
  // {"u":"a","p":"<0xff>"} padded with spaces to 512 bytes.
  std::string not_utf8 = "7b2275223a2261222c2270223a22ff227d";
  // The object takes 17 bytes, so 495 spaces bring it to 512. With the length right, the byte 0xff
  // alone decides the outcome.
  for (int i = 0; i < 512 - 17; ++i) not_utf8 += "20";
  // update replaces top-level keys whole and does not merge nested objects. A changed payload
  // therefore loses the default username and password, which is what leaves the "no password" case
  // without one.
  auto with = [&](int n, Json changes) {
    Json s = spec(n);
    s.update(changes);
    return s;
  };
  // Both clock allowances are 600 s and inclusive: exp may lie 600 s in the past and iat 600 s
  // ahead, one second more fails. A life of 604800 s passes and 604801 s counts as expired,
  // although its exp is still to come. With both times at kMin the box is expired, not malformed,
  // so expiry is judged before iat = exp. From kMin to kMax, a plain exp - iat would overflow.
  std::vector<Case> cases = {
      {"valid", spec(0), "stored"},
      {"another computer, everything else broken",
       with(1, {{"device_id", another_device}, {"host", "nope"}, {"iat", kNow + 99999}, {"key_id", "x"}}),
       "wrong_device"},
      {"an older key, also expired", with(2, {{"key_id", key_id(other.public_key)}, {"exp", kNow - 9999}}),
       "wrong_key"},
      {"exp = now - 600 is still valid", with(3, {{"iat", kNow - 1000}, {"exp", kNow - 600}}), "stored"},
      {"exp = now - 601", with(4, {{"iat", kNow - 1000}, {"exp", kNow - 601}}), "expired"},
      {"span of exactly 7 days", with(5, {{"iat", kNow - 100}, {"exp", kNow - 100 + 604800}}), "stored"},
      {"span of 7 days and a second", with(6, {{"iat", kNow - 100}, {"exp", kNow - 100 + 604801}}),
       "expired"},
      {"iat = now + 600", with(7, {{"iat", kNow + 600}, {"exp", kNow + 700}}), "stored"},
      {"iat = now + 601", with(8, {{"iat", kNow + 601}, {"exp", kNow + 700}}), "malformed"},
      {"iat = exp", with(9, {{"iat", kNow}, {"exp", kNow}}), "malformed"},
      {"exp at the 64-bit limit", with(10, {{"iat", kMax - 10}, {"exp", kMax}}), "malformed"},
      {"exp at the lowest 64-bit value", with(11, {{"iat", kMin}, {"exp", kMin}}), "expired"},
      {"span across the whole 64-bit range", with(12, {{"iat", kMin}, {"exp", kMax}}), "expired"},
      {"box id in upper case", with(13, {{"box_id", "7D444840-9DC0-11D1-B245-5FFDCE74FA0D"}}), "malformed"},
      {"box id without hyphens", with(14, {{"box_id", "7d4448409dc011d1b2455ffdce74fa0e00000"}}),
       "malformed"},
      {"host in upper case", with(15, {{"host", "ACME.wd5.myworkdayjobs.com"}}), "malformed"},
      {"host that is not a career site", with(16, {{"host", "acme.example.com"}}), "malformed"},
      {"enc with padding", spec(17), "malformed", [](BoxRow& b) { b.enc += "="; }},
      {"enc of 31 bytes", spec(18), "malformed", [&](BoxRow& b) { b.enc = b64url(bytes_31); }},
      {"enc of 33 bytes", spec(19), "malformed", [&](BoxRow& b) { b.enc = b64url(bytes_33); }},
      {"enc of a length 4n + 1", spec(20), "malformed", [](BoxRow& b) { b.enc += "A"; }},
      {"ct with padding", spec(21), "malformed", [](BoxRow& b) { b.ct += "=="; }},
      {"ct of 527 bytes", spec(22), "malformed", [&](BoxRow& b) { b.ct = b64url(bytes_527); }},
      {"ct of 1041 bytes", spec(23), "malformed", [&](BoxRow& b) { b.ct = b64url(bytes_1041); }},
      {"ct of 2064 bytes", spec(24), "malformed", [&](BoxRow& b) { b.ct = b64url(bytes_2064); }},
      {"ct of 1040 bytes", with(25, {{"pad_to", 1024}}), "stored"},
      {"ct of 1552 bytes", with(26, {{"pad_to", 1536}}), "stored"},
      {"ct of 2064 bytes, sealed", with(27, {{"pad_to", 2048}}), "malformed"},
      {"another account id in the associated data", with(28, {{"aad_account_id", another_device}}),
       "undecryptable"},
      {"sealed to another key", with(29, {{"seal_to", hex_pk}}), "undecryptable"},
      {"altered tag", with(30, {{"flip_tag", true}}), "undecryptable"},
      {"altered host line", spec(31), "undecryptable",
       [](BoxRow& b) { b.host = "acme.wd6.myworkdayjobs.com"; }},
      {"padded with tabs", with(32, {{"pad_char", "\t"}}), "stored"},
      {"padded with line feeds", with(33, {{"pad_char", "\n"}}), "stored"},
      {"padded with another character", with(34, {{"pad_char", "x"}}), "malformed"},
      {"text after the object", with(35, {{"payload_text", "{\"u\":\"a\",\"p\":\"b\"} {}"}}), "malformed"},
      {"not UTF-8", with(36, {{"plaintext_hex", not_utf8}}), "malformed"},
      {"not an object", with(37, {{"payload_text", "[\"a\",\"b\"]"}}), "malformed"},
      {"no password", with(38, {{"payload", {{"u", "ada"}}}}), "malformed"},
      {"username of 254, password of 256",
       with(39, {{"payload", {{"u", std::string(254, 'u')}, {"p", std::string(256, 'p')}}}}), "stored"},
      {"username of 255", with(40, {{"payload", {{"u", std::string(255, 'u')}, {"p", "x"}}}}), "malformed"},
      {"password of 257", with(41, {{"payload", {{"u", "x"}, {"p", std::string(257, 'p')}}}}), "malformed"},
      {"two-byte characters count once", with(42, {{"payload", {{"u", accented}, {"p", "x"}}}}), "stored"},
      {"255 two-byte characters", with(47, {{"payload", {{"u", accented + "\xc3\xa9"}, {"p", "x"}}}}),
       "malformed"},
      {"empty username", with(43, {{"payload", {{"u", ""}, {"p", "x"}}}}), "malformed"},
      {"empty password", with(44, {{"payload", {{"u", "x"}, {"p", ""}}}}), "malformed"},
      {"unknown payload keys are ignored", with(45, {{"payload", {{"u", "x"}, {"p", "y"}, {"v", {1, 2}}}}}),
       "stored"},
      {"a site this computer never asked for", with(46, {{"host", "other.wd1.myworkdayjobs.com"}}),
       "not_asked"},
  };

  // The whole table is sealed in one call, and boxes[i] is matched to cases[i] by position. The
  // size check must stop the test before the loop if a box is missing.
  std::vector<Json> specs;
  for (const auto& c : cases) specs.push_back(c.spec);
  auto boxes = testing::seal(request(specs));
  ASSERT_EQ(boxes.size(), cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].after_sealing) cases[i].after_sealing(boxes[i]);
    // Nearly all cases share kHost, so a vault kept between them would turn later results into
    // replacements or repeats.
    FakeVault vault;
    const auto row = open_box(boxes[i], context(vault));
    ASSERT_TRUE(row.has_value()) << cases[i].name;
    EXPECT_EQ(outcome_word(row->outcome), cases[i].outcome) << cases[i].name;
    EXPECT_EQ(row->box_id, boxes[i].box_id) << cases[i].name;
    EXPECT_FALSE(row->replaced) << cases[i].name;
    // In this table the row names the host only if the box passed the checks up to storage. A box
    // refused earlier is reported by its id alone.
    const bool reached_storage = cases[i].outcome == "stored" || cases[i].outcome == "not_asked";
    EXPECT_EQ(row->host, reached_storage ? std::optional(boxes[i].host) : std::nullopt) << cases[i].name;
    EXPECT_EQ(vault.saves, cases[i].outcome == "stored" ? 1 : 0) << cases[i].name;
  }
}

// The box was sealed under the lower-case account id. Had the upper-case one reached decryption,
// the associated data would differ and the outcome would be undecryptable; malformed shows that
// the form is checked first.
TEST_F(SealedBox, AccountAndDeviceIdsMustBeCanonical) {
  auto boxes = testing::seal(request({spec(0)}));
  FakeVault vault;
  auto c = context(vault);
  c.account_id = "5A1E7C44-93F2-4B0E-8D6A-2C4B9E0F7D31";
  EXPECT_EQ(open_box(boxes[0], c)->outcome, LockboxOutcome::Malformed);

  // A device id that is not canonical fails even when it matches this computer's.
  const std::string odd_device = "not-a-uuid";
  Json s = spec(1);
  s["device_id"] = odd_device;
  boxes = testing::seal(request({s}));
  c = context(vault);
  c.device_id = odd_device;
  EXPECT_EQ(open_box(boxes[0], c)->outcome, LockboxOutcome::Malformed);
  EXPECT_EQ(vault.saves, 0);
}

// Only the exact text "web" gives the source Web. "phone", "WEB" and null all end as Phone. Each
// box has its own host so that the four saved entries stay apart.
TEST_F(SealedBox, StoresThePasswordWithItsSource) {
  Json web = spec(0);
  web["origin"] = "web";
  Json phone = spec(1);
  phone["origin"] = "phone";
  phone["host"] = "b.wd1.myworkdayjobs.com";
  Json other_origin = spec(2);
  other_origin["origin"] = "WEB";
  other_origin["host"] = "c.wd1.myworkdayjobs.com";
  Json null_origin = spec(3);
  null_origin["origin"] = nullptr;
  null_origin["host"] = "d.wd1.myworkdayjobs.com";
  const auto boxes = testing::seal(request({web, phone, other_origin, null_origin}));

  FakeVault vault;
  auto c = context(vault);
  c.asked = [](const BoxRow&) { return true; };
  const auto rows = open_boxes(boxes, c);
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) EXPECT_EQ(row.outcome, LockboxOutcome::Stored);
  EXPECT_EQ(vault.saved.at(kHost).source, PortalSource::Web);
  EXPECT_EQ(vault.saved.at(kHost).username, "ada@example.com");
  EXPECT_EQ(vault.saved.at(kHost).password, "correct horse battery staple");
  EXPECT_EQ(vault.saved.at("b.wd1.myworkdayjobs.com").source, PortalSource::Phone);
  EXPECT_EQ(vault.saved.at("c.wd1.myworkdayjobs.com").source, PortalSource::Phone);
  EXPECT_EQ(vault.saved.at("d.wd1.myworkdayjobs.com").source, PortalSource::Phone);
  EXPECT_EQ(vault.stored.at(kHost), boxes[0].box_id);
}

TEST_F(SealedBox, StorageDecisions) {
  const auto boxes = testing::seal(request({spec(0)}));
  const BoxRow& box = boxes[0];
  struct Case {
    std::string name;
    std::function<void(FakeVault&)> prepare;
    // The optional is empty when the box gets no outcome now: open_box then returns no row, as
    // opposed to a row that reports a failure.
    std::optional<LockboxOutcome> outcome;  // nothing: deferred
    bool replaced;
    int saves;
    std::function<void(OpeningContext&)> adjust = {};
  };
  // Asked for when the box is opened, no longer once its turn has come (a removal ran meanwhile).
  const auto asked_until_the_turn = [](OpeningContext& c) {
    // The first call answers yes and later ones no, so NotAsked can only come from a second
    // question. The counter sits behind a shared_ptr so that copies of the callback go on counting
    // together, and each case gets a new one.
    c.asked = [calls = std::make_shared<int>(0)](const BoxRow&) { return (*calls)++ == 0; };
  };
  const Case cases[] = {
      {"delivered again after it was stored", [&](FakeVault& v) { v.stored[kHost] = box.box_id; },
       LockboxOutcome::Stored, false, 0},
      {"the keychain does not answer", [](FakeVault& v) { v.saved_iat_times_out = true; }, std::nullopt,
       false, 0},
      {"a saved password newer by more than 600 s",
       [&](FakeVault& v) {
         // box.iat is kNow - 60, so this password was saved at kNow + 541, one second beyond the
         // 600 s by which a saved password may be newer and still be replaced.
         v.saved[kHost] = {box.iat + 601, "x", "y", PortalSource::Panel};
       },
       LockboxOutcome::Superseded, false, 0},
      {"a saved password newer by exactly 600 s",
       [&](FakeVault& v) {
         v.saved[kHost] = {box.iat + 600, "x", "y", PortalSource::Panel};
       },
       LockboxOutcome::Stored, true, 1},
      {"a saved password at the 64-bit limit",
       [&](FakeVault& v) {
         // Adding the 600 s to this time would overflow; the comparison must still find the saved
         // password newer.
         v.saved[kHost] = {kMax, "x", "y", PortalSource::Panel};
       },
       LockboxOutcome::Superseded, false, 0},
      {"a saved password without a time",
       [&](FakeVault& v) {
         v.saved[kHost] = {0, "x", "y", PortalSource::Panel};
       },
       LockboxOutcome::Stored, true, 1},
      {"the previous copy cannot be kept",
       [&](FakeVault& v) {
         // This password is old enough to be replaced, but without a kept copy nothing may be
         // overwritten: the save is not even tried and the box is deferred.
         v.saved[kHost] = {box.iat, "x", "y", PortalSource::Panel};
         v.keep_previous_works = false;
       },
       std::nullopt, false, 0},
      {"saving fails", [](FakeVault& v) { v.save_works = false; }, LockboxOutcome::StoreFailed, false, 1},
      {"the site is no longer asked for in the box's turn", [](FakeVault&) {}, LockboxOutcome::NotAsked,
       false, 0, asked_until_the_turn},
      {"a saved password, and the site no longer asked for in the box's turn",
       [&](FakeVault& v) {
         v.saved[kHost] = {box.iat, "x", "y", PortalSource::Panel};
       },
       LockboxOutcome::NotAsked, false, 0, asked_until_the_turn},
      {"the pairing ended before the box's turn", [](FakeVault&) {}, std::nullopt, false, 0,
       [](OpeningContext& c) { c.paired = [] { return false; }; }},
      {"the pairing holds", [](FakeVault&) {}, LockboxOutcome::Stored, false, 1,
       [](OpeningContext& c) { c.paired = [] { return true; }; }},
  };
  for (const auto& c : cases) {
    FakeVault vault;
    c.prepare(vault);
    auto opening = context(vault);
    if (c.adjust) c.adjust(opening);
    log::ScopedCapture capture;
    const auto row = open_box(box, opening);
    EXPECT_EQ(vault.saves, c.saves) << c.name;
    // A deferred box leaves no row, so the log line is the only trace of it to check.
    if (!c.outcome) {
      EXPECT_FALSE(row.has_value()) << c.name;
      EXPECT_TRUE(capture.sink().contains(fmt::format("lockbox: box {} -> deferred", box.box_id))) << c.name;
      continue;
    }
    ASSERT_TRUE(row.has_value()) << c.name;
    EXPECT_EQ(row->outcome, *c.outcome) << c.name;
    EXPECT_EQ(row->replaced, c.replaced) << c.name;
    EXPECT_EQ(row->host, kHost) << c.name;
    EXPECT_TRUE(
        capture.sink().contains(fmt::format("lockbox: box {} -> {}", box.box_id, outcome_word(*c.outcome))))
        << c.name;
    // A box id recorded here would make the next delivery of the same box count as stored without
    // any save, as in the first case, and the password would be lost.
    if (*c.outcome == LockboxOutcome::StoreFailed || *c.outcome == LockboxOutcome::NotAsked) {
      EXPECT_FALSE(vault.stored.contains(kHost)) << c.name;
    }
    // The question whether the site is still asked for must come before the old password is
    // copied. The case with a saved password and a site no longer asked for would fail here
    // otherwise.
    EXPECT_TRUE(vault.kept.empty() || c.replaced) << c.name << ": a previous copy kept for nothing";
  }
}

// Boxes of one pull are opened in order against the same vault, so the second meets what the first
// has just saved.
TEST_F(SealedBox, TwoBoxesForOneHostInOnePull) {
  Json first = spec(0);
  Json second = spec(1);
  second["payload"]["p"] = "second password";
  const auto boxes = testing::seal(request({first, second}));

  // The first box's save carries its own sealing time; the second was sealed as late and replaces it.
  FakeVault vault;
  auto rows = open_boxes(boxes, context(vault));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (OpenedBox{boxes[0].box_id, LockboxOutcome::Stored, kHost, false}));
  EXPECT_EQ(rows[1], (OpenedBox{boxes[1].box_id, LockboxOutcome::Stored, kHost, true}));
  EXPECT_EQ(vault.saved.at(kHost).password, "second password");
  EXPECT_EQ(vault.saved.at(kHost).iat, boxes[1].iat);

  // The second box was sealed more than 600 s before the first: it is superseded.
  second["iat"] = first["iat"].get<std::int64_t>() - 601;
  // The first box leaves a password saved at kNow - 60; the second now dates from kNow - 661, 601
  // s earlier. Its life of 4261 s is well under 7 days, so its age against the saved password
  // decides, not expiry.
  const auto older_second = testing::seal(request({first, second}));
  FakeVault later;
  rows = open_boxes(older_second, context(later));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].outcome, LockboxOutcome::Superseded);
  EXPECT_EQ(later.saved.at(kHost).password, "correct horse battery staple");
}

// A missing lock key is not logged, and the rows still name the host where it is well formed,
// unlike the wrong_key row of a computer that has a key. The upper-case host is left out of its
// row.
TEST_F(SealedBox, WithoutALockKeyEveryBoxIsWrongKeySilently) {
  Json odd_host = spec(1);
  odd_host["host"] = "ACME.wd5.myworkdayjobs.com";
  const auto boxes = testing::seal(request({spec(0), odd_host}));
  FakeVault vault;
  auto c = context(vault);
  c.lock_key = nullptr;
  log::ScopedCapture capture;
  const auto rows = open_boxes(boxes, c);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (OpenedBox{boxes[0].box_id, LockboxOutcome::WrongKey, kHost, false}));
  EXPECT_EQ(rows[1], (OpenedBox{boxes[1].box_id, LockboxOutcome::WrongKey, std::nullopt, false}));
  EXPECT_TRUE(capture.sink().records().empty());
  EXPECT_EQ(vault.saves, 0);
}

TEST_F(SealedBox, DeferredBoxesAddNoRowAndNoPasswordIsLogged) {
  Json second = spec(1);
  second["host"] = "other.wd1.myworkdayjobs.com";
  const auto boxes = testing::seal(request({spec(0), second}));
  FakeVault vault;
  // Saved 60 s after the box was sealed, which is within the 600 s, so opening goes on to keep the
  // previous copy, fails there and defers the box.
  vault.saved[kHost] = {kNow, "x", "y", PortalSource::Panel};
  vault.keep_previous_works = false;
  log::ScopedCapture capture;
  const auto rows = open_boxes(boxes, context(vault));
  // A deferred box does not stop the ones after it, and rows can be fewer than boxes. They have to
  // be matched by box id, not by position: rows[0] belongs to boxes[1].
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].box_id, boxes[1].box_id);
  EXPECT_EQ(rows[0].outcome, LockboxOutcome::NotAsked);
  EXPECT_FALSE(capture.sink().contains("correct horse"));
  EXPECT_FALSE(capture.sink().contains("ada@example.com"));
}

TEST(AssociatedData, IsEightLinesWithDecimalTimes) {
  BoxRow box;
  box.device_id = "d";
  box.key_id = "k";
  box.host = "h";
  box.box_id = "b";
  box.iat = -5;
  box.exp = 1700000000;
  // The lines are joined by line feeds with none at the end, and a negative time keeps its sign.
  // The order and the exact bytes matter, because a box opens only with the associated data it was
  // sealed with; the cases with another account id or an altered host show this.
  EXPECT_EQ(build_aad(box, "a"), "ombrel-lockbox-v1\na\nd\nk\nh\nb\n-5\n1700000000");
}

TEST(Base64Url, DecodesWithoutPaddingOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  // Empty text decodes to no bytes and is not an error. Lengths of 4n + 1, such as "Z" and
  // "Zm9vY", leave six bits over, too few for a byte. In "Zh" the values 25 and 33 give 0x66 and
  // the spare bits 0001 are dropped, so it equals "Zg". "-_-_" is 62, 63, 62, 63, which makes fb
  // ff bf.
  const Case cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg", "foob"},
      {"Zh", "f"},  // left-over low bits are ignored
      {"Z", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"Zg==", std::nullopt},
      {"Zm9+", std::nullopt},
      {"Zm9/", std::nullopt},
      {"Zm 9", std::nullopt},
      {"-_-_", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    const auto decoded = core::base64url_decode(c.text);
    // Has to be an ASSERT: if only one side had a value, the comparison below would read an empty
    // optional.
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
    if (decoded) {
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
    }
  }
}

}  // namespace
}  // namespace ombrel::lockbox
