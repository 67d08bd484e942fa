/*
 * Builds crash texts in a caller's buffer and puts files in place, using fixed stack buffers for
 * its own work. The formatters send all their output through FixedText::append, so the capacity
 * check sits in one place. Dates come from integer arithmetic on Unix seconds, and local time is
 * the same arithmetic after adding an offset from the caller's table. Addresses are resolved by
 * reading /proc/self/maps anew on each lookup, with no state kept between calls.
 */
#include "crashlog/signal_safe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/files/descriptor_io.hpp"

namespace ombrel::crashlog {
namespace {

// Year, month and day of a count of days since 1970-01-01 (proleptic Gregorian calendar).
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate civil_from_days(std::int64_t days) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March, the leap day is the
  // last day of its year and shifts no later month.
  days += 719468;
  // An era is 400 years, or 146097 days. Subtracting 146096 first makes the division round down
  // for negative days, so day_of_era stays within 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
  // Takes out the leap days before dividing by 365. Day 0 gives era 4 and day_of_era 135080, so
  // (135080 - 92 + 3 - 0) / 365 = 369.
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March as 0, and 153 is the length of five months in a row from March. For
  // 1970-01-01, day_of_year is 306, which gives shifted month 10, day 1 and month 1.
  const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  // January and February belong to the March-based year before, hence the extra 1: 369 + 4 * 400 +
  // 1 = 1970.
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Rounds down where C++ division rounds toward zero. One second before the epoch must be day -1
// with 86399 seconds in it (23:59:59), not day 0 with a negative time. `b` must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

void append_date_time(FixedText& out, std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, 86'400);
  const std::int64_t in_day = seconds - days * 86'400;
  const CivilDate date = civil_from_days(days);
  // A negative year is printed as 0000, since the cast to unsigned would turn it into a huge
  // number.
  out.append_decimal(static_cast<std::uint64_t>(date.year < 0 ? 0 : date.year), 4);
  out.append('-');
  out.append_decimal(date.month, 2);
  out.append('-');
  out.append_decimal(date.day, 2);
  out.append('T');
  out.append_decimal(static_cast<std::uint64_t>(in_day / 3600), 2);
  out.append(':');
  out.append_decimal(static_cast<std::uint64_t>(in_day / 60 % 60), 2);
  out.append(':');
  out.append_decimal(static_cast<std::uint64_t>(in_day % 60), 2);
}

// Moves `p` to the first character that is not a lower-case hex digit, which is how the caller
// finds the separator. No digits at all give 0.
std::uint64_t parse_hex(const char*& p, const char* end) {
  std::uint64_t value = 0;
  for (; p != end; ++p) {
    const char c = *p;
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      break;
    }
    value = value * 16 + digit;
  }
  return value;
}

const char* skip_field(const char* p, const char* end) {
  while (p != end && *p != ' ') ++p;
  while (p != end && *p == ' ') ++p;
  return p;
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::uint64_t offset = 0;
  std::string_view path;
};

// Fails only when no '-' follows the first number; later fields that are missing read as 0 or
// empty. `out.path` points into `line`, so it must be used before that buffer is filled again.
bool parse_mapping(std::string_view line, Mapping& out) {
  const char* p = line.data();
  const char* const end = line.data() + line.size();
  out.start = parse_hex(p, end);
  if (p == end || *p != '-') return false;
  ++p;
  out.end = parse_hex(p, end);
  p = skip_field(p, end);  // to perms
  p = skip_field(p, end);  // to offset
  out.offset = parse_hex(p, end);
  p = skip_field(p, end);  // to dev
  p = skip_field(p, end);  // to inode
  p = skip_field(p, end);  // to path (may be empty)
  // The path is the whole rest of the line, so spaces inside it are kept.
  out.path = std::string_view(p, static_cast<std::size_t>(end - p));
  return true;
}

std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void FixedText::append(std::string_view text) {
  // Text that does not fit is cut, not refused: the part that fits is copied and the overflow flag
  // is set. The flag stays set even after truncate().
  const std::size_t room = capacity_ > size_ ? capacity_ - size_ : 0;
  const std::size_t n = text.size() < room ? text.size() : room;
  if (n < text.size()) overflowed_ = true;
  std::memcpy(data_ + size_, text.data(), n);
  size_ += n;
}

void FixedText::append(char c) { append(std::string_view(&c, 1)); }

void FixedText::append_decimal(std::uint64_t value) { append_decimal(value, 1); }

void FixedText::append_decimal(std::uint64_t value, int width) {
  char digits[24];
  int n = 0;
  // Digits come out lowest first and are then appended in reverse. The do-while makes 0 print one
  // digit; 7 with width 3 is stored as 7, 0, 0 and appended as "007".
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < 24);
  while (n < width && n < 24) digits[n++] = '0';
  while (n > 0) append(digits[--n]);
}

void FixedText::append_hex(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char digits[16];
  int n = 0;
  do {
    digits[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0 && n < 16);
  while (n > 0) append(digits[--n]);
}

void FixedText::append_json_string(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  append('"');
  for (const char ch : text) {
    // As a signed char, bytes from 0x80 up would be negative and pass the test for control bytes
    // below; as unsigned they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        append("\\\"");
        break;
      case '\\':
        append("\\\\");
        break;
      case '\b':
        append("\\b");
        break;
      case '\t':
        append("\\t");
        break;
      case '\n':
        append("\\n");
        break;
      case '\f':
        append("\\f");
        break;
      case '\r':
        append("\\r");
        break;
      default:
        if (c < 0x20) {
          append("\\u00");
          append(kDigits[c >> 4]);
          append(kDigits[c & 0xF]);
        } else {
          append(ch);
        }
    }
  }
  append('"');
}

const char* FixedText::c_str() {
  if (capacity_ == 0) return "";
  // The NUL is not counted in size_, so a later append overwrites it and c_str() must be called
  // again. In a full buffer the last character is given up for it, which counts as overflow.
  if (size_ == capacity_) {
    --size_;
    overflowed_ = true;
  }
  data_[size_] = '\0';
  return data_;
}

void append_utc_rfc3339(FixedText& out, const timespec& instant) {
  append_date_time(out, instant.tv_sec);
  auto nanos = static_cast<std::uint64_t>(instant.tv_nsec);
  if (nanos != 0) {
    out.append('.');
    // Tests the coarsest unit first: 500'000'000 ns gives ".500", 1'500'000 gives ".001500" and
    // 1'500 gives ".000001500".
    if (nanos % 1'000'000 == 0) {
      out.append_decimal(nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      out.append_decimal(nanos / 1'000, 6);
    } else {
      out.append_decimal(nanos, 9);
    }
  }
  out.append("+00:00");
}

void append_local_time(FixedText& out, const timespec& instant, std::span<const ZoneStretch> zone) {
  std::int64_t offset = 0;
  for (const auto& stretch : zone) {
    // There is no early exit, so the last match wins; the table must be sorted by `begins`, oldest
    // first.
    if (stretch.begins <= instant.tv_sec) offset = stretch.offset_seconds;
  }
  append_date_time(out, instant.tv_sec + offset);
  out.append('.');
  out.append_decimal(static_cast<std::uint64_t>(instant.tv_nsec) / 1'000'000, 3);
}

namespace {

// The module that maps the address: its file name (in `name`, at most `capacity` bytes) and load base.
// The module's first mapping (file offset 0) is its load base; maps are listed by address, so it comes
// before the mapping of any address inside the module.
bool find_module(std::uintptr_t address, char* name, std::size_t capacity, std::size_t& name_size,
                 std::uintptr_t& module_base) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char base_path[512];
  std::size_t base_path_size = 0;
  std::uintptr_t base = 0;
  bool found = false;
  char chunk[4096];
  char line[1024];
  std::size_t line_size = 0;
  while (!found) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !found; ++i) {
      if (chunk[i] != '\n') {
        // line_size outlives the chunk, so a line split between two reads is joined. Bytes past
        // 1024 are dropped, which shortens the path of such a line.
        if (line_size < sizeof line) line[line_size++] = chunk[i];
        continue;
      }
      Mapping mapping;
      if (parse_mapping(std::string_view(line, line_size), mapping)) {
        if (mapping.offset == 0 && !mapping.path.empty() && mapping.path.size() <= sizeof base_path) {
          std::memcpy(base_path, mapping.path.data(), mapping.path.size());
          base_path_size = mapping.path.size();
          base = mapping.start;
        }
        if (address >= mapping.start && address < mapping.end && !mapping.path.empty()) {
          const bool same = mapping.path == std::string_view(base_path, base_path_size);
          // Start minus offset can miss the load base when a segment's address and file offset
          // differ. With the first mapping at 0x5000 and code at 0x7000 with offset 0x1000, it
          // would give 0x6000; the remembered base gives 0x5000. It serves only when no offset-0
          // mapping of the same path was the last one noted.
          module_base = same ? base : mapping.start - static_cast<std::uintptr_t>(mapping.offset);
          const std::string_view file = base_name(mapping.path);
          name_size = file.size() < capacity ? file.size() : capacity;
          std::memcpy(name, file.data(), name_size);
          found = true;
        }
      }
      line_size = 0;
    }
  }
  ::close(fd);
  return found;
}

// Appends the module holding `address` and the offset in it, between `before` and `after`; false
// (and nothing appended) when no module holds it.
bool append_module_offset(FixedText& out, std::uintptr_t address, std::string_view before,
                          std::string_view after) {
  char name[256];
  std::size_t name_size = 0;
  std::uintptr_t base = 0;
  if (!find_module(address, name, sizeof name, name_size, base)) return false;
  out.append(std::string_view(name, name_size));
  out.append(before);
  out.append_hex(address - base);
  out.append(after);
  return true;
}

}  // namespace

void append_frame(FixedText& out, std::uintptr_t address) {
  append_module_offset(out, address, "(+0x", ") ");
  out.append("[0x");
  out.append_hex(address);
  out.append(']');
}

void append_code_location(FixedText& out, std::uintptr_t address) {
  if (!append_module_offset(out, address, "+0x", "")) {
    out.append("0x");
    out.append_hex(address);
  }
}

// Creates each prefix that ends before a slash, then the full path: "/a/b" makes "/a" and "/a/b".
// Starting at index 1 skips the root. An empty path also gives ENAMETOOLONG.
int make_private_dirs(const char* path) {
  char partial[4096];
  const std::size_t length = std::strlen(path);
  if (length == 0 || length >= sizeof partial) return ENAMETOOLONG;
  for (std::size_t i = 1; i <= length; ++i) {
    if (i != length && path[i] != '/') continue;
    std::memcpy(partial, path, i);
    partial[i] = '\0';
    if (::mkdir(partial, 0700) != 0 && errno != EEXIST) return errno;
  }
  // mkdir reports EEXIST for a plain file too, so only this check proves that the path is a
  // folder.
  struct stat info {};
  if (::stat(path, &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

int replace_file(const char* target, const char* temp, std::string_view bytes) {
  const int fd = ::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  int error = core::write_all(fd, bytes).error;
  // The data must reach the disk before the rename; otherwise a power loss could leave `target`
  // naming a file without its contents. Each later step keeps the first error, and any error skips
  // the rename, so the old target stays.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp, target) != 0) error = errno;
  if (error != 0) ::unlink(temp);
  return error;
}

}  // namespace ombrel::crashlog
