#include "lockbox/payload.hpp"

#include "core/crypto/secure_buffer.hpp"
#include "core/json/reader.hpp"

namespace ombrel::lockbox {
namespace {

// Reads one text into `out`, with room for the whole plaintext reserved first so that decoding
// never reallocates and leaves a stray copy behind.
bool read_secret_text(json::Reader& in, std::string& out, std::size_t room) {
  core::cleanse(out);
  out.reserve(room);
  return in.read_string(out);
}

}  // namespace

Payload::~Payload() {
  core::cleanse(u);
  core::cleanse(p);
}

bool parse_payload(std::string_view plaintext, Payload& out) {
  const std::size_t end = plaintext.find_last_not_of(' ');
  const std::string_view text = plaintext.substr(0, end == std::string_view::npos ? 0 : end + 1);
  json::Reader in(text);
  if (!in.begin_object("struct Payload")) return false;
  bool have_u = false;
  bool have_p = false;
  std::string_view key;
  for (;;) {
    const json::Step step = in.next_key(key);
    if (step == json::Step::Failed) return false;
    if (step == json::Step::End) break;
    if (key == "u" || key == "p") {
      bool& seen = key == "u" ? have_u : have_p;
      if (seen) return false;
      seen = true;
      if (!read_secret_text(in, key == "u" ? out.u : out.p, text.size())) return false;
    } else if (!in.skip_value()) {
      return false;
    }
  }
  return have_u && have_p && in.finish();
}

}  // namespace ombrel::lockbox
