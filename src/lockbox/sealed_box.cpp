/*
 * Takes the boxes of one pull through checks, decryption and storage, and turns each into an
 * outcome row or, when it is deferred, into no row. open_boxes hands a box to open_box, which runs
 * check_and_open and goes on to store only if that returned nothing. The empty optional therefore
 * has two meanings: "carry on" from check_and_open, "deferred" from store. Both work on one
 * Payload owned by open_box, filled by the first and read by the second.
 */
#include "lockbox/sealed_box.hpp"

#include <fmt/format.h>

#include "core/encoding/base64.hpp"
#include "core/encoding/utf8.hpp"
#include "core/log/log.hpp"
#include "core/saturating.hpp"
#include "core/uuid/uuid.hpp"
#include "lockbox/hpke.hpp"
#include "lockbox/payload.hpp"
#include "portal/host.hpp"

namespace ombrel::lockbox {
namespace {

constexpr std::size_t kEncSize = 32;
constexpr std::size_t kMaxUsernameScalars = 254;
constexpr std::size_t kMaxPasswordScalars = 256;

// Exact sizes, not a range: 528 bytes pass, 529 do not, and the box ends before any decryption is
// tried.
bool is_ciphertext_size(std::size_t size) { return size == 528 || size == 1040 || size == 1552; }

bool is_key_id(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Ends a box with an outcome decided before the storage decisions: no host.
OpenedBox decided(const BoxRow& box, LockboxOutcome outcome) {
  return {box.box_id, outcome, std::nullopt, false};
}

// Only the storage decisions use this, so a filled host tells the caller that the box was opened
// or had been stored before.
OpenedBox with_host(const BoxRow& box, LockboxOutcome outcome, bool replaced = false) {
  return {box.box_id, outcome, box.host, replaced};
}

// Steps 1 to 17: everything that needs no storage. The payload is filled only when it returns nothing.
std::optional<OpenedBox> check_and_open(const BoxRow& box, const OpeningContext& context, Payload& payload) {
  const LockKey& key = *context.lock_key;
  // Device and key come first, so a box meant for another computer is answered as such even when
  // its other fields are badly formed.
  if (box.device_id != context.device_id) return decided(box, LockboxOutcome::WrongDevice);
  if (box.key_id != key_id(key.public_key)) return decided(box, LockboxOutcome::WrongKey);
  // Times come from outside: compared in 128 bits so no value can overflow.
  const core::Int128 now = core::widen(context.now);
  const core::Int128 iat = core::widen(box.iat);
  const core::Int128 exp = core::widen(box.exp);
  // With exp at 1000, a clock at 1600 still accepts the box and 1601 does not.
  if (now > exp + kClockSkewSeconds) return decided(box, LockboxOutcome::Expired);
  // A validity of exactly 604,800 seconds passes. Together with the iat >= exp check below, an
  // accepted box is valid for between 1 and 604,800 seconds.
  if (exp - iat > kLongestValiditySeconds) return decided(box, LockboxOutcome::Expired);
  if (iat > now + kClockSkewSeconds) return decided(box, LockboxOutcome::Malformed);
  if (!core::is_canonical_uuid_text(context.account_id) || !core::is_canonical_uuid_text(box.device_id) ||
      !core::is_canonical_uuid_text(box.box_id) || !is_key_id(box.key_id)) {
    return decided(box, LockboxOutcome::Malformed);
  }
  // A host that normalising would change is refused, not corrected: the same text is bound into
  // the associated data and is the key for every vault call.
  if (portal::normalize_host(box.host) != box.host) return decided(box, LockboxOutcome::Malformed);
  if (iat >= exp) return decided(box, LockboxOutcome::Malformed);

  // Built from the row's own fields plus our account id, so a row altered after sealing fails to
  // authenticate in hpke_open and ends as Undecryptable.
  const std::string aad = build_aad(box, context.account_id);
  const auto enc = core::base64url_decode(box.enc);
  if (!enc) return decided(box, LockboxOutcome::Malformed);
  const auto ct = core::base64url_decode(box.ct);
  if (!ct) return decided(box, LockboxOutcome::Malformed);
  if (enc->size() != kEncSize || !is_ciphertext_size(ct->size()))
    return decided(box, LockboxOutcome::Malformed);

  auto plaintext = hpke_open(key.secret.view(), *enc, *ct, core::as_bytes(aad));
  if (!plaintext) return decided(box, LockboxOutcome::Undecryptable);
  // The order matters: the parser sees only valid UTF-8, and the plaintext is cleared before the
  // result is tested, so the failing path drops it too.
  const bool readable = core::is_valid_utf8(plaintext->text()) && parse_payload(plaintext->text(), payload);
  plaintext->clear();
  if (!readable) return decided(box, LockboxOutcome::Malformed);

  // Limits count code points, not bytes: a username of 254 two-byte letters takes 508 bytes and
  // still passes.
  const std::size_t username_length = core::count_code_points(payload.u);
  const std::size_t password_length = core::count_code_points(payload.p);
  if (username_length == 0 || username_length > kMaxUsernameScalars || password_length == 0 ||
      password_length > kMaxPasswordScalars) {
    return decided(box, LockboxOutcome::Malformed);
  }
  return std::nullopt;
}

portal::PortalSource source_of(const BoxRow& box, portal::PortalSource fallback) {
  if (box.origin == "web") return portal::PortalSource::Web;
  if (box.origin == "phone") return portal::PortalSource::Phone;
  return fallback;
}

// Step 18: whether and how the opened password is stored; nothing when the box is deferred.
std::optional<OpenedBox> store(const BoxRow& box, const OpeningContext& context, const Payload& payload) {
  LockboxVault& vault = *context.vault;
  // A box delivered again after it was stored is answered at once, without a save turn or a second
  // write, and with replaced false.
  if (vault.stored_box_id(box.host) == box.box_id) return with_host(box, LockboxOutcome::Stored);
  // An unset asked counts as "no" and ends the box as NotAsked, while an unset held_back lets it
  // through.
  const auto asked = [&] { return context.asked && context.asked(box); };
  const auto held_back = [&] { return context.held_back && context.held_back(box); };
  if (held_back()) return std::nullopt;
  if (!asked()) return with_host(box, LockboxOutcome::NotAsked);

  // Held until the function returns, so the time check, the previous copy, the save and the stored
  // box id all fall within one turn.
  const portal::SaveTurn turn = vault.take_save_turn();
  const SavedIat saved = vault.saved_iat(turn, box.host);
  if (saved.state == SavedIat::State::TimedOut) return std::nullopt;
  // While the box waited for its turn and its read, an unpair or a removal of the site may have run.
  if (context.paired && !context.paired()) return std::nullopt;
  if (held_back()) return std::nullopt;
  if (!asked()) return with_host(box, LockboxOutcome::NotAsked);
  bool replaced = false;
  if (saved.state == SavedIat::State::Saved) {
    // A saved time up to 600 seconds ahead of the box still gives way. With 2000 saved, a box
    // sealed at 1400 is stored and one sealed at 1399 is superseded.
    if (core::widen(saved.iat) > core::widen(box.iat) + kClockSkewSeconds)
      return with_host(box, LockboxOutcome::Superseded);
    // Without a previous copy nothing is overwritten; the box waits for a later pull.
    if (!vault.keep_previous(turn, box.host)) return std::nullopt;
    replaced = true;
  }

  if (!vault.save(turn, box.host, payload.u, payload.p, source_of(box, context.default_source), box.iat)) {
    return with_host(box, LockboxOutcome::StoreFailed);
  }
  // Set only after a successful save, or the next delivery of a box that failed would be answered
  // as Stored.
  vault.set_stored_box_id(box.host, box.box_id);
  return with_host(box, LockboxOutcome::Stored, replaced);
}

}  // namespace

std::string_view outcome_word(LockboxOutcome outcome) {
  switch (outcome) {
    case LockboxOutcome::Stored:
      return "stored";
    case LockboxOutcome::Superseded:
      return "superseded";
    case LockboxOutcome::NotAsked:
      return "not_asked";
    case LockboxOutcome::WrongDevice:
      return "wrong_device";
    case LockboxOutcome::WrongKey:
      return "wrong_key";
    case LockboxOutcome::Malformed:
      return "malformed";
    case LockboxOutcome::Expired:
      return "expired";
    case LockboxOutcome::Undecryptable:
      return "undecryptable";
    case LockboxOutcome::StoreFailed:
      return "store_failed";
  }
  return "malformed";
}

std::string build_aad(const BoxRow& box, std::string_view account_id) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", kLockboxInfo, account_id, box.device_id, box.key_id,
                     box.host, box.box_id, box.iat, box.exp);
}

std::optional<OpenedBox> open_box(const BoxRow& box, const OpeningContext& context) {
  std::optional<OpenedBox> result;
  {
    // The inner scope ends the payload's life before anything is logged.
    Payload payload;
    result = check_and_open(box, context, payload);
    if (!result) result = store(box, context, payload);
  }
  if (result) {
    log::info(log::target::kLockbox, "lockbox: box {} -> {}", box.box_id, outcome_word(result->outcome));
  } else {
    log::info(log::target::kLockbox, "lockbox: box {} -> deferred", box.box_id);
  }
  return result;
}

std::vector<OpenedBox> open_boxes(const std::vector<BoxRow>& boxes, const OpeningContext& context) {
  std::vector<OpenedBox> rows;
  rows.reserve(boxes.size());
  for (const auto& box : boxes) {
    // Caught here because check_and_open dereferences the key without a test.
    if (context.lock_key == nullptr) {
      // No key to open with: every box is answered, silently and without touching the vault.
      const bool host_is_normal = portal::normalize_host(box.host) == box.host;
      rows.push_back({box.box_id, LockboxOutcome::WrongKey,
                      host_is_normal ? std::optional<std::string>(box.host) : std::nullopt, false});
      continue;
    }
    // Deferred boxes add nothing, so the result can be shorter than the input; match rows by
    // box_id, not by position.
    if (auto row = open_box(box, context)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace ombrel::lockbox
