// minisign signatures, verified with OpenSSL: Ed25519 over the BLAKE2b-512 digest of the file (the
// pre-hashed "ED" form; the legacy "Ed" form over the whole file is refused), the key id of the signature
// matched against the key's, and the global signature over the signature and its trusted comment.
//
//   auto key = parse_public_key(setting);              // the key file, its Base64 form, or the key line
//   auto signature = parse_signature(minisig_text);
//   if (auto ok = verify_comment(*key, *signature); !ok) ...   // before the download: who signed what
//   if (auto ok = verify_file(*key, *signature, path); !ok) ...
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace ombrel::platform::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  // "ED" (pre-hashed) or "Ed" (legacy).
  std::array<char, 2> algorithm{};
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  // The text after "trusted comment: ", signed by the global signature.
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key file ("untrusted comment: …" and the key line), that file in Base64 (how the build carries it),
// or the key line alone.
Result<PublicKey> parse_public_key(std::string_view text);

// The four lines of a .minisig file (a final line feed or none, then any blank lines; CR LF line ends are
// accepted).
Result<Signature> parse_signature(std::string_view text);

// The signature is of the pre-hashed form, made with this key, and its trusted comment is the signer's.
Status verify_comment(const PublicKey& key, const Signature& signature);

// verify_comment, and the file's BLAKE2b-512 digest is what the key signed.
Status verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);

// Upper-case hexadecimal of the id as minisign prints it (the bytes in reverse order).
std::string key_id_text(const KeyId& id);

}  // namespace ombrel::platform::minisign
