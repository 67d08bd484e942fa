// Threads with an operating-system name (shown by ps, top and debuggers).
//
//   auto reader = spawn_thread("keychain-read", [](std::stop_token stop) { ... });
//
// Linux keeps at most 15 bytes of a thread's name. A literal name longer than that does not compile; a
// name made at run time is checked in debug builds and cut to 15 bytes (on a character boundary) in
// release builds.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace ombrel::core {

class ThreadName {
 public:
  static constexpr std::size_t kMaxBytes = 15;

  // Whether the operating system keeps the whole text as a thread name.
  static constexpr bool fits(std::string_view text) { return text.size() <= kMaxBytes; }

  // From a literal, checked when compiling.
  consteval ThreadName(const char* text) {  // NOLINT: implicit so that a literal is a name
    const std::string_view view(text);
    if (!fits(view)) throw "a thread name holds at most 15 bytes";
    for (std::size_t i = 0; i < view.size(); ++i) bytes_[i] = view[i];
    size_ = view.size();
  }

  // From a text made at run time (for example with a slot number).
  static ThreadName runtime(std::string_view text);

  constexpr std::string_view view() const { return {bytes_.data(), size_}; }
  constexpr const char* c_str() const { return bytes_.data(); }

 private:
  constexpr ThreadName() = default;
  std::array<char, kMaxBytes + 1> bytes_{};
  std::size_t size_ = 0;
};

// Gives the calling thread its operating-system name.
void set_current_thread_name(ThreadName name);
// The calling thread's operating-system name.
std::string current_thread_name();

// Starts a std::jthread named `name` running `body`, which may take the thread's std::stop_token.
template <typename F>
std::jthread spawn_thread(ThreadName name, F&& body) {
  return std::jthread([name, body = std::forward<F>(body)](std::stop_token stop) mutable {
    set_current_thread_name(name);
    if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
      std::invoke(body, std::move(stop));
    } else {
      std::invoke(body);
    }
  });
}

}  // namespace ombrel::core
