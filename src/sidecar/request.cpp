#include "sidecar/request.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "sidecar/commands.hpp"

namespace ombrel::sidecar {
namespace {

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace

SidecarLlm::~SidecarLlm() { wipe(device_token); }
SidecarLogin::~SidecarLogin() { wipe(password); }

std::string request_line(const SidecarRequest& request) {
  std::string line;
  line.reserve(128);
  json::write_to(line, request);
  line.push_back('\n');
  return line;
}

std::expected<void, std::string> write_request(core::PipeWriter& stdin_writer, const SidecarRequest& request,
                                               std::chrono::milliseconds timeout) {
  std::string line = request_line(request);
  auto written = stdin_writer.write_all(line, timeout);
  wipe(line);
  if (!written) return std::unexpected(written.error().message);
  return {};
}

std::string new_request_id() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (errno != EINTR) {
      // The kernel's source does not fail once seeded; OpenSSL's generator stands in if it ever does.
      RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
      break;
    }
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace ombrel::sidecar
