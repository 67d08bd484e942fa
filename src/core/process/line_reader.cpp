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

  ReadEnd run(const std::stop_token& stop) {
    std::string pending;
    char buffer[LineReader::kBufferSize];
    ReadEnd reason = ReadEnd::EndOfStream;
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
        if (!pending.empty() && !deliver(std::move(pending), reason)) return reason;
        return ReadEnd::EndOfStream;
      }
      // Only the newly read bytes can hold a new line end.
      std::size_t scan_from = pending.size();
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t start = 0;
      while (true) {
        const std::size_t end = pending.find('\n', scan_from);
        if (end == std::string::npos) break;
        if (!deliver(pending.substr(start, end - start), reason)) return reason;
        start = end + 1;
        scan_from = start;
      }
      pending.erase(0, start);
    }
    return ReadEnd::Stopped;
  }
};

}  // namespace

LineReader::LineReader(UniqueFd stream, std::string thread_name, InvalidUtf8 policy, OnLine on_line,
                       OnEnd on_end)
    : wake_(::eventfd(0, EFD_CLOEXEC)) {
  const int wake = wake_.get();
  thread_ =
      std::jthread([reading = Reading{std::move(stream), wake, policy, std::move(on_line)},
                    name = std::move(thread_name), on_end = std::move(on_end)](std::stop_token stop) mutable {
        const std::string short_name = name.substr(0, 15);
        ::pthread_setname_np(::pthread_self(), short_name.c_str());
        const ReadEnd reason = reading.run(stop);
        reading.stream.reset();
        if (on_end) on_end(reason);
        // Whatever the line callback holds (a channel's sending end) is released once the end is told.
        reading.on_line = nullptr;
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
