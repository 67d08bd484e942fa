// Reads a child's output stream line by line on a thread of its own, so the child never blocks on a full
// pipe. A line ends at a line feed; the line feed and one carriage return before it are removed; an
// unterminated last line is delivered at the end of the stream. The child is outside input: a line longer
// than the limit is never collected whole; its head is handed to the overlong callback and the rest is
// skipped up to the next line feed, so the reader holds at most the limit plus one read buffer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "core/process/unique_fd.hpp"

namespace ombrel::core {

enum class InvalidUtf8 {
  EndReading,  // a line that is not UTF-8 ends the reading
  Replace,     // ill-formed sequences become U+FFFD and reading goes on
};

enum class ReadEnd { EndOfStream, ReadFailed, InvalidUtf8, StoppedByConsumer, Stopped };

class LineReader {
 public:
  // Gets each line; returns false to stop reading.
  using OnLine = std::function<bool(std::string line)>;
  // Gets the first `max_bytes` bytes of a longer line (raw bytes, possibly cut inside a character, not
  // checked as UTF-8); returns false to stop reading.
  using OnOverlong = std::function<bool(std::string head)>;
  struct Limit {
    std::size_t max_bytes;  // the longest line delivered whole, not counting its line end
    OnOverlong on_overlong;
  };
  // Called once on the reading thread when reading ends, whatever the reason; right after it, the line
  // callback (and what it captured) is released.
  using OnEnd = std::function<void(ReadEnd reason)>;

  static constexpr std::size_t kBufferSize = 8192;

  LineReader() = default;
  // Starts reading at once on a thread with the given name (at most 15 bytes are kept).
  LineReader(UniqueFd stream, std::string thread_name, InvalidUtf8 policy, Limit limit, OnLine on_line,
             OnEnd on_end = {});
  // Stops reading (without waiting for the stream to end) and joins the thread.
  ~LineReader();
  LineReader(LineReader&&) noexcept = default;
  LineReader& operator=(LineReader&& other) noexcept;

  // Asks the thread to stop and waits for it.
  void stop();

 private:
  std::jthread thread_;
  UniqueFd wake_;  // an eventfd that the stop request writes to
};

}  // namespace ombrel::core
