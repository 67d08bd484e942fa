/*
 * Reads minisign keys and signatures into fixed-size fields and verifies them with OpenSSL. Both
 * parsers split the text into lines, decode the Base64 and check the exact byte count before
 * copying anything out. verify_comment needs no package, so it can run before a download;
 * verify_file runs it again before it hashes the file, so its success covers both signatures.
 * Nothing is kept between calls, and a failure comes back as a message.
 */
#include "platform/updater/minisign.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/encoding/base64.hpp"
#include "core/files/descriptor_io.hpp"
#include "core/process/unique_fd.hpp"

namespace ombrel::platform::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::array<char, 2> kPrehashed = {'E', 'D'};
// A public key opens with these two bytes too, whichever form its signatures take. That is why
// key_from_line demands them while verify_comment refuses them.
constexpr std::array<char, 2> kLegacy = {'E', 'd'};

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A final line feed adds no empty line: "a\nb\n" gives two lines, "a\n\n" gives "a" and an empty
// one. The views point into the text passed in.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

Result<PublicKey> key_from_line(std::string_view line) {
  const auto bytes = core::base64_decode(line);
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
  if (!bytes || bytes->size() != 42) return failure("the update key is not a minisign public key");
  if (bytes->at(0) != kLegacy[0] || bytes->at(1) != kLegacy[1]) {
    return failure("the update key is not an Ed25519 minisign key");
  }
  PublicKey key;
  std::memcpy(key.id.data(), bytes->data() + 2, key.id.size());
  std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
  return key;
}

// The signature pointer must lead to 64 bytes, since the length is fixed in the call. Ed25519 does
// its own hashing, so no digest is named and the message goes in whole, in one call. OpenSSL
// reports errors with 0 or negative values, so only exactly 1 counts as verified.
bool ed25519_verify(const PublicKey& key, const std::uint8_t* signature, const std::uint8_t* message,
                    std::size_t size) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  if (!pkey || !context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature, 64, message, size) == 1;
}

// Hashes piece by piece, so a large package is not held in memory.
Result<std::array<std::uint8_t, 64>> blake2b_512(const std::filesystem::path& file) {
  const core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failure(fmt::format("could not read the package: {}", std::strerror(errno)));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_blake2b512(), nullptr) == 1;
  if (ok) {
    const int failed = core::read_pieces(fd.get(), [&](std::string_view piece) {
      ok = EVP_DigestUpdate(context.get(), piece.data(), piece.size()) == 1;
      return ok;
    });
    // A read that fails midway must spoil the result, or the digest of only the first part would
    // be returned as the file's.
    if (failed != 0) ok = false;
  }
  std::array<std::uint8_t, 64> digest{};
  unsigned size = 0;
  if (!ok || EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return failure("could not hash the package");
  }
  return digest;
}

}  // namespace

// The bytes 34 12 followed by six zeros become "0000000000001234", then "1234". An id of all zeros
// has no first digit to find and gives "0".
std::string key_id_text(const KeyId& id) {
  std::string text;
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  // minisign prints the id as a number, without leading zeros.
  const std::size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

// The decoded length tells the one-line forms apart. 42 bytes is the key line itself; a key file
// can't be that short, as its comment prefix and 56-character key line already exceed it. Text
// that does not decode falls through to key_from_line, which refuses it.
Result<PublicKey> parse_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) return key_from_line(lines[1]);
  if (lines.size() == 1) {
    // The key file in Base64, as the build carries it, or the key line itself.
    if (auto decoded = core::base64_decode(lines[0]); decoded && decoded->size() != 42) {
      // The line views point into this string, so it has to live until key_from_line has copied
      // the key out.
      const std::string file(decoded->begin(), decoded->end());
      const auto file_lines = lines_of(file);
      if (file_lines.size() == 2 && file_lines[0].starts_with(kUntrusted))
        return key_from_line(file_lines[1]);
      return failure("the update key is not a minisign public key");
    }
    return key_from_line(lines[0]);
  }
  return failure("the update key is not a minisign public key");
}

Result<Signature> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  // Blank lines after the signature are what an editor or a copy may leave; they carry nothing.
  while (lines.size() > 4 && is_blank(lines.back())) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return failure("the package signature is not a minisign signature");
  }
  const auto signature_bytes = core::base64_decode(lines[1]);
  const auto global_bytes = core::base64_decode(lines[3]);
  // The first blob is 2 bytes of algorithm, 8 of key id and 64 of signature, 74 together; the
  // second is the bare 64-byte global signature.
  if (!signature_bytes || signature_bytes->size() != 74 || !global_bytes || global_bytes->size() != 64) {
    return failure("the package signature is not a minisign signature");
  }
  Signature signature;
  std::memcpy(signature.algorithm.data(), signature_bytes->data(), 2);
  std::memcpy(signature.key_id.data(), signature_bytes->data() + 2, 8);
  std::memcpy(signature.signature.data(), signature_bytes->data() + 10, 64);
  // Kept exactly, trailing spaces included, because verify_comment feeds these bytes to the global
  // signature. Just the line end was dropped.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(signature.global_signature.data(), global_bytes->data(), 64);
  return signature;
}

Status verify_comment(const PublicKey& key, const Signature& signature) {
  if (signature.algorithm == kLegacy) return failure("the package is signed in minisign's legacy form");
  if (signature.algorithm != kPrehashed) return failure("the package signature uses an unknown algorithm");
  // The id is plain data and proves nothing by itself; comparing it first gives a clearer message
  // than a failed verification would.
  if (signature.key_id != key.id) {
    return failure(fmt::format("the package is signed with key {}, not the update key {}",
                               key_id_text(signature.key_id), key_id_text(key.id)));
  }
  // The global signature covers the 64 signature bytes followed by the comment, so a comment can't
  // be moved to another package's signature.
  std::vector<std::uint8_t> signed_text(signature.signature.begin(), signature.signature.end());
  signed_text.insert(signed_text.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key, signature.global_signature.data(), signed_text.data(), signed_text.size())) {
    return failure("the signature's trusted comment does not verify");
  }
  return {};
}

Status verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
  if (auto comment = verify_comment(key, signature); !comment) return comment;
  const auto digest = blake2b_512(file);
  if (!digest) return std::unexpected(digest.error());
  // The signed message is the 64-byte digest, not the file's contents. Whether name and version
  // fit the offer is left to check_trusted_comment.
  if (!ed25519_verify(key, signature.signature.data(), digest->data(), digest->size())) {
    return failure("the package does not match its signature");
  }
  return {};
}

}  // namespace ombrel::platform::minisign
