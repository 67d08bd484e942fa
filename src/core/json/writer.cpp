/*
 * Appends JSON text directly to the caller's string, working out commas, line breaks and
 * indentation itself. open_ holds one character per open container: '0' while it is empty, '1'
 * once it has an entry. Values and keys go through before_value, which places the separator, so
 * callers only keep begin, key, value and end calls in order.
 */
#include "core/json/writer.hpp"

#include <cmath>

namespace ombrel::json {
namespace {

bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

}  // namespace

Writer::Writer(std::string& out, Style style) : out_(out), style_(style) {}

void Writer::new_line() {
  out_.push_back('\n');
  out_.append(open_.size() * 2, ' ');
}

// After a key nothing is added, since the key already took the separator. In [1,2] the first value
// turns '0' into '1', and the second finds '1' and writes the comma.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back() == '1') out_.push_back(',');
  open_.back() = '1';
  if (style_ == Style::Pretty) new_line();
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void Writer::number(double value) {
  // Checked before before_value, because null() calls that itself and a second call would add
  // another comma.
  if (!std::isfinite(value)) return null();
  before_value();
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  out_.append(text);
  // Keeps a whole float a float when it is read back.
  if (text.find_first_of(".e") == std::string_view::npos) out_.append(".0");
}

void Writer::string(std::string_view text) {
  before_value();
  quoted(text);
}

void Writer::quoted(std::string_view text) {
  out_.push_back('"');
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare below 0x20 and are copied
    // unchanged.
    const auto c = static_cast<unsigned char>(*p);
    if (!needs_escape(c)) continue;
    out_.append(run, p);
    run = p + 1;
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\b':
        out_.append("\\b");
        break;
      case '\t':
        out_.append("\\t");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\f':
        out_.append("\\f");
        break;
      case '\r':
        out_.append("\\r");
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(escape, sizeof escape);
      }
    }
  }
  out_.append(run, end);
  out_.push_back('"');
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  open_.push_back('0');
}

void Writer::key(std::string_view name) {
  before_value();
  quoted(name);
  out_.append(style_ == Style::Pretty ? ": " : ":");
  after_key_ = true;
}

void Writer::close(char bracket) {
  const bool had_entries = !open_.empty() && open_.back() == '1';
  if (!open_.empty()) open_.pop_back();
  // Runs after the pop, so the bracket sits one level left of the entries; an empty container
  // stays {} or [].
  if (had_entries && style_ == Style::Pretty) new_line();
  out_.push_back(bracket);
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  open_.push_back('0');
}

void Writer::end_array() { close(']'); }

// The text is not checked or re-indented, so it must be one complete JSON value.
void Writer::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
}

}  // namespace ombrel::json
