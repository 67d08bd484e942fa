// Work for the window shell's main thread, the only thread that touches windows, the tray and menus.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "core/runtime/oneshot.hpp"
#include "platform/window_shell.hpp"

namespace ombrel::app {

// Runs `work` on the main thread and returns its value: at once when called there; otherwise posted and
// waited for until it ran, or until `stop` is requested (nothing then; the work may still run later, so
// it must own what it touches). Never call it while holding the worker-state lock.
template <typename F>
auto on_main(platform::WindowShell& shell, F work, const std::stop_token& stop = {})
    -> std::optional<std::invoke_result_t<F&>> {
  using Value = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<Value>, "return a value (or use post_to_main)");
  if (shell.is_main_thread()) return work();
  auto [result_sender, receiver] = core::make_oneshot<Value>();
  shell.post_to_main([sender = std::make_shared<core::OneShotSender<Value>>(std::move(result_sender)),
                      work = std::move(work)]() mutable { std::move(*sender).send(work()); });
  auto answer = receiver.receive(stop);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// Runs `work` on the main thread without waiting for it: at once when called there, else posted.
template <typename F>
void run_on_main(platform::WindowShell& shell, F work) {
  if (shell.is_main_thread()) {
    work();
    return;
  }
  shell.post_to_main(std::function<void()>(std::move(work)));
}

}  // namespace ombrel::app
