// Why a receive from a channel or a one-shot gave no value.
#pragma once

#include <cstdint>
#include <string_view>

namespace ombrel::core {

enum class ReceiveError : std::uint8_t {
  Empty,     // try_receive: nothing there yet
  TimedOut,  // the deadline passed first
  Stopped,   // a stop was requested first
  Closed,    // nothing more will come: every sender is gone (or the channel was closed) and it is drained
};

constexpr std::string_view to_string(ReceiveError error) {
  switch (error) {
    case ReceiveError::Empty:
      return "empty";
    case ReceiveError::TimedOut:
      return "timed out";
    case ReceiveError::Stopped:
      return "stopped";
    case ReceiveError::Closed:
      return "closed";
  }
  return "closed";
}

}  // namespace ombrel::core
