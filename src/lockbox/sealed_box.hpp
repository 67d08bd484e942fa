// Opening the sealed boxes of one pull: the checks every box passes in a fixed order, the
// associated data that binds it to this account, computer, key, job site and validity, and the
// storage decisions that end it in one outcome word or defer it to a later pull.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "lockbox/lock_key.hpp"
#include "portal/env.hpp"
#include "portal/records.hpp"

namespace ombrel::lockbox {

// How far a box's times may lie from this computer's clock, and the longest a box may be valid.
inline constexpr std::int64_t kClockSkewSeconds = 600;
inline constexpr std::int64_t kLongestValiditySeconds = 604'800;

// One sealed box as the pull answer carries it.
struct BoxRow {
  std::string box_id;
  std::string device_id;
  std::string key_id;
  std::string host;
  std::string enc;  // base64url, no padding
  std::string ct;   // base64url, no padding; includes the tag
  std::optional<std::string> origin;
  std::int64_t iat = 0;
  std::int64_t exp = 0;

  bool operator==(const BoxRow&) const = default;

  static constexpr auto json_record() {
    return json::record("BoxRow", json::required("box_id", &BoxRow::box_id),
                        json::required("device_id", &BoxRow::device_id),
                        json::required("key_id", &BoxRow::key_id), json::required("host", &BoxRow::host),
                        json::required("enc", &BoxRow::enc), json::required("ct", &BoxRow::ct),
                        json::optional("origin", &BoxRow::origin), json::required("iat", &BoxRow::iat),
                        json::required("exp", &BoxRow::exp));
  }
};

enum class LockboxOutcome : std::uint8_t {
  Stored,
  Superseded,
  NotAsked,
  WrongDevice,
  WrongKey,
  Malformed,
  Expired,
  Undecryptable,
  StoreFailed,
};

// "stored", "superseded", "not_asked", "wrong_device", "wrong_key", "malformed", "expired",
// "undecryptable", "store_failed".
std::string_view outcome_word(LockboxOutcome outcome);

// What opening one box yields; `host` only where the storage decisions were reached.
struct OpenedBox {
  std::string box_id;
  LockboxOutcome outcome = LockboxOutcome::Malformed;
  std::optional<std::string> host;
  bool replaced = false;

  bool operator==(const OpenedBox&) const = default;
};

// The saved password's time for a host: none, its `iat`, or a keychain that did not answer.
struct SavedIat {
  enum class State : std::uint8_t { None, Saved, TimedOut };
  State state = State::None;
  std::int64_t iat = 0;

  static SavedIat none() { return {}; }
  static SavedIat saved(std::int64_t value) { return {State::Saved, value}; }
  static SavedIat timed_out() { return {State::TimedOut, 0}; }
};

// Where opened passwords are stored; every operation may block on the keychain. A box's superseded
// check, previous copy and save run in one save turn, so no other save of a job-site password (a
// password typed in the panel meanwhile) comes between the check and the write.
class LockboxVault {
 public:
  virtual ~LockboxVault() = default;
  virtual portal::SaveTurn take_save_turn() = 0;
  virtual SavedIat saved_iat(const portal::SaveTurn& turn, const std::string& host) = 0;
  virtual bool keep_previous(const portal::SaveTurn& turn, const std::string& host) = 0;
  virtual std::optional<std::string> stored_box_id(const std::string& host) = 0;
  virtual void set_stored_box_id(const std::string& host, const std::string& box_id) = 0;
  // The caller owns and zeroes the username and password it passes. The password is saved with the
  // time its box was sealed, so that of two boxes for one site the newer one wins in whatever order
  // they are opened.
  virtual bool save(const portal::SaveTurn& turn, const std::string& host, std::string_view username,
                    std::string_view password, portal::PortalSource source, std::int64_t sealed_at) = 0;
};

// Fixed for one pull.
struct OpeningContext {
  const LockKey* lock_key = nullptr;  // none: every box is "wrong_key"
  std::string device_id;
  std::string account_id;
  std::int64_t now = 0;  // Unix seconds, read once before the job starts
  LockboxVault* vault = nullptr;
  // Whether this computer asks for the box's password now (its site, and when it was sealed). Asked before a
  // box waits for its save turn and again in the turn, before anything is written: a removal or an unpair may
  // have run meanwhile.
  std::function<bool(const BoxRow& box)> asked;
  // Whether the box is held back for now (deferred), asked at the same points just before: its site's
  // removal is not yet on the server's clock. Unset: none is.
  std::function<bool(const BoxRow& box)> held_back;
  // Whether the pairing the boxes came under still holds, asked at the same point. A box that finds it
  // ended is neither stored nor answered (deferred). Unset: it holds.
  std::function<bool()> paired;
  portal::PortalSource default_source = portal::PortalSource::Phone;
};

// One row per box that is not deferred, in box order.
std::vector<OpenedBox> open_boxes(const std::vector<BoxRow>& boxes, const OpeningContext& context);

// The box's outcome, or nothing when it is deferred to a later pull.
std::optional<OpenedBox> open_box(const BoxRow& box, const OpeningContext& context);

// The eight lines of a box's associated data, joined by line feeds.
std::string build_aad(const BoxRow& box, std::string_view account_id);

}  // namespace ombrel::lockbox
