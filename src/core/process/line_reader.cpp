#include "core/process/line_reader.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stop_token>
#include <string_view>

#include "core/encoding/utf8.hpp"
#include "core/runtime/named_thread.hpp"

namespace ombrel::core {
namespace {

struct Reading {
  UniqueFd stream;
  int wake;
  InvalidUtf8 policy;
  LineReader::Limit limit;
  LineReader::OnLine on_line;

  // Hands one complete line on; false when reading must end, with the reason set.
  bool deliver(std::string line, ReadEnd& reason) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) {
      if (policy == InvalidUtf8::EndReading) {
        reason = ReadEnd::InvalidUtf8;
        return false;
      }
      line = to_utf8_lossy(line);
    }
    if (!on_line(std::move(line))) {
      reason = ReadEnd::StoppedByConsumer;
      return false;
    }
    return true;
  }

  // Hands the head of a line past the limit on; false when reading must end, with the reason set.
  bool deliver_overlong(std::string_view line, ReadEnd& reason) {
    if (!limit.on_overlong(std::string(line.substr(0, limit.max_bytes)))) {
      reason = ReadEnd::StoppedByConsumer;
      return false;
    }
    return true;
  }

  // Whether a complete line (line feed removed) is past the limit; its carriage return does not count.
  bool overlong(std::string_view line) const {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line.size() > limit.max_bytes;
  }

  ReadEnd run(const std::stop_token& stop) {
    std::string pending;
    char buffer[LineReader::kBufferSize];
    ReadEnd reason = ReadEnd::EndOfStream;
    // Inside a line already reported as overlong: its bytes are dropped up to its line feed.
    bool skipping = false;
    while (!stop.stop_requested()) {
      pollfd entries[2] = {{stream.get(), POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return ReadEnd::ReadFailed;
      }
      if (entries[1].revents != 0) return ReadEnd::Stopped;
      const ssize_t got = ::read(stream.get(), buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return ReadEnd::ReadFailed;
      }
      if (got == 0) {
        if (!pending.empty()) {
          const bool go_on =
              overlong(pending) ? deliver_overlong(pending, reason) : deliver(std::move(pending), reason);
          if (!go_on) return reason;
        }
        return ReadEnd::EndOfStream;
      }
      std::string_view chunk(buffer, static_cast<std::size_t>(got));
      if (skipping) {
        const std::size_t end = chunk.find('\n');
        if (end == std::string_view::npos) continue;
        skipping = false;
        chunk.remove_prefix(end + 1);
      }
      // Only the newly read bytes can hold a new line end.
      std::size_t scan_from = pending.size();
      pending.append(chunk);
      std::size_t start = 0;
      while (true) {
        const std::size_t end = pending.find('\n', scan_from);
        if (end == std::string::npos) break;
        const std::string_view line = std::string_view(pending).substr(start, end - start);
        const bool go_on =
            overlong(line) ? deliver_overlong(line, reason) : deliver(std::string(line), reason);
        if (!go_on) return reason;
        start = end + 1;
        scan_from = start;
      }
      pending.erase(0, start);
      // An unfinished line past the limit (and room for its carriage return) is reported now, not held.
      if (pending.size() > limit.max_bytes + 1) {
        if (!deliver_overlong(pending, reason)) return reason;
        pending.clear();
        skipping = true;
      }
    }
    return ReadEnd::Stopped;
  }
};

}  // namespace

LineReader::LineReader(UniqueFd stream, std::string thread_name, InvalidUtf8 policy, Limit limit,
                       OnLine on_line, OnEnd on_end)
    : wake_(::eventfd(0, EFD_CLOEXEC)) {
  const int wake = wake_.get();
  thread_ =
      std::jthread([reading = Reading{std::move(stream), wake, policy, std::move(limit), std::move(on_line)},
                    name = std::move(thread_name), on_end = std::move(on_end)](std::stop_token stop) mutable {
        const std::string short_name = name.substr(0, 15);
        ::pthread_setname_np(::pthread_self(), short_name.c_str());
        const ReadEnd reason = reading.run(stop);
        reading.stream.reset();
        if (on_end) on_end(reason);
        // Whatever the line callback holds (a channel's sending end) is released once the end is told.
        reading.on_line = nullptr;
        reading.limit.on_overlong = nullptr;
      });
}

LineReader::~LineReader() { stop(); }

LineReader& LineReader::operator=(LineReader&& other) noexcept {
  if (this != &other) {
    stop();
    thread_ = std::move(other.thread_);
    wake_ = std::move(other.wake_);
  }
  return *this;
}

void LineReader::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  if (wake_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  }
  thread_.join();
}

}  // namespace ombrel::core
