// A small fixed pool of threads for work that blocks (keychain calls, prompts, commands run "as a task").
//
//   BlockingPool pool(4, "blocking");            // threads "blocking-0" .. "blocking-3"
//   pool.submit([] { ... });                     // false once the pool is shutting down
//   auto answer = pool.run([] { return read(); });
//   answer.receive_for(clock, 5s);               // the result through a one-shot channel
//
// Shutting down (or destroying the pool) lets running jobs finish and drops queued ones; the one-shot of a
// dropped run() then reports Closed.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/runtime/monitor.hpp"
#include "core/runtime/oneshot.hpp"

namespace ombrel::core {

class BlockingPool {
 public:
  // `name` prefixes each thread's name with "-N"; together they must fit the 15-byte thread-name limit.
  BlockingPool(std::size_t threads, std::string_view name);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  bool submit(std::move_only_function<void()> job);

  // Runs `job` on the pool; its result arrives through the returned one-shot.
  template <typename F>
  auto run(F&& job) -> OneShotReceiver<std::invoke_result_t<std::decay_t<F>&>> {
    using Result = std::invoke_result_t<std::decay_t<F>&>;
    static_assert(!std::is_void_v<Result>, "use submit() for a job without a result");
    auto [sender, receiver] = make_oneshot<Result>();
    submit([sender = std::move(sender), job = std::forward<F>(job)]() mutable {
      std::move(sender).send(std::invoke(job));
    });
    return std::move(receiver);
  }

  // Refuses new jobs, drops queued ones, waits for running ones. Idempotent.
  void shutdown();

  std::size_t size() const { return threads_.size(); }

 private:
  void work(const std::stop_token& stop);

  Monitor monitor_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace ombrel::core
