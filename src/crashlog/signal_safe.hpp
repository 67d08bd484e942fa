// Pieces the fatal-signal handler is built from: each one is async-signal-safe (no allocation, no lock,
// only system calls that may run inside a signal handler), so the handler can use them however the
// process broke. The ordinary fatal paths use the same pieces, so both write the same texts.
//
//   FixedText               text in a caller's fixed buffer; what does not fit is dropped
//   append_utc_rfc3339      "2026-03-01T09:00:00.5+00:00" with the shortest exact fraction
//   append_local_time       the log line's local time, from an offset table prepared beforehand
//   append_frame            "ombrel-worker(+0x1a2b) [0x5581a2b]": the module and offset of an address
//   append_code_location    "ombrel-worker+0x1a2b": the same, short
//   make_private_dirs       mkdir -p with 0700 folders
//   replace_file            write a temporary file beside the target, fsync, rename over it
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>

namespace ombrel::crashlog {

class FixedText {
 public:
  FixedText(char* buffer, std::size_t capacity) : data_(buffer), capacity_(capacity) {}

  void append(std::string_view text);
  void append(char c);
  void append_decimal(std::uint64_t value);
  // At least `width` digits, zero-padded.
  void append_decimal(std::uint64_t value, int width);
  // Lower-case hexadecimal without a prefix.
  void append_hex(std::uint64_t value);
  // A JSON string with its quotes, escaped as the JSON writer escapes (quote, backslash, control bytes).
  void append_json_string(std::string_view text);

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  // Drops everything after the first `size` characters.
  void truncate(std::size_t size) {
    if (size < size_) size_ = size;
  }
  // A terminating NUL (within the capacity; the last character gives way when full).
  const char* c_str();
  bool overflowed() const { return overflowed_; }

 private:
  char* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  bool overflowed_ = false;
};

// The instant as RFC 3339 UTC with the numeric offset "+00:00" and 0, 3, 6 or 9 fraction digits, the
// fewest that hold it exactly.
void append_utc_rfc3339(FixedText& out, const timespec& instant);

// One stretch of a time zone's rules: from `begins` (Unix seconds) on, local time is UTC + offset.
struct ZoneStretch {
  std::int64_t begins = 0;
  std::int32_t offset_seconds = 0;
};

// "YYYY-MM-DDTHH:MM:SS.mmm" in local time: the offset of the last stretch that began at or before the
// instant (UTC without one).
void append_local_time(FixedText& out, const timespec& instant, std::span<const ZoneStretch> zone);

// "<module>(+0x<offset>) [0x<address>]", the module that maps the address found in /proc/self/maps and
// the offset from its load base; "[0x<address>]" alone when no module maps it.
void append_frame(FixedText& out, std::uintptr_t address);
// "<module>+0x<offset>", or "0x<address>" when no module maps it.
void append_code_location(FixedText& out, std::uintptr_t address);

// Creates the folder and every missing parent, new ones 0700. 0 or the errno of the first failure
// other than "exists". `path` must be NUL-terminated and shorter than 4096 bytes.
int make_private_dirs(const char* path);

// Writes the bytes to `temp` (created 0600, truncated), flushes them to disk and renames `temp` over
// `target`. 0 or the errno of the step that failed; on failure the temporary file is removed.
int replace_file(const char* target, const char* temp, std::string_view bytes);

}  // namespace ombrel::crashlog
