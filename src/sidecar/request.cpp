/*
 * Serialises a request to one JSON line and writes it to the engine under a timeout, cleansing the
 * line afterwards and the token and password on destruction.
 */
#include "sidecar/request.hpp"

#include "core/crypto/secure_buffer.hpp"
#include "core/uuid/uuid.hpp"

namespace ombrel::sidecar {
namespace {

void wipe(std::string& text) { core::cleanse(text); }

}  // namespace

// Runs for each copy as well, so a copied request cleanses its own token.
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
  // Comes before the error check, so a failed or timed-out write cleanses the line too.
  wipe(line);
  if (!written) return std::unexpected(written.error().message);
  return {};
}

std::string new_request_id() { return core::Uuid::random_v4().to_string(); }

}  // namespace ombrel::sidecar
