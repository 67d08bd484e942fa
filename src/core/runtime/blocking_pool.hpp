// A pool of threads for work that blocks (keychain calls, prompts, commands run "as a task"). It never
// makes one job wait for another: a job runs at once on an idle thread of the pool, or on a new one. Up
// to `idle_kept` threads stay for later jobs; the others end with their job.
//
//   BlockingPool pool(2, "blocking");            // threads "blocking-0", "blocking-1", ... as needed
//   pool.submit([] { ... });                     // false once the pool is shutting down
//   auto answer = pool.run([] { return read(); });
//   answer.receive_for(clock, 5s);               // the result through a one-shot channel
//
// Shutting down (or destroying the pool) refuses new jobs and waits for the running ones; the one-shot
// of a run() that could not start reports Closed.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/runtime/monitor.hpp"
#include "core/runtime/oneshot.hpp"

namespace ombrel::core {

class BlockingPool {
 public:
  // `name` prefixes each thread's name with "-N"; together they must fit the 15-byte thread-name limit.
  BlockingPool(std::size_t idle_kept, std::string_view name);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // False when the pool is shutting down or no thread could be started for the job.
  bool submit(std::move_only_function<void()> job);

  // Runs `job` on the pool; its result arrives through the returned one-shot.
  template <typename F>
  auto run(F&& job) -> OneShotReceiver<std::invoke_result_t<std::decay_t<F>&>> {
    using Result = std::invoke_result_t<std::decay_t<F>&>;
    static_assert(!std::is_void_v<Result>, "use submit() for a job without a result");
    auto [result_sender, receiver] = make_oneshot<Result>();
    submit([sender = std::move(result_sender), work = std::forward<F>(job)]() mutable {
      std::move(sender).send(std::invoke(work));
    });
    return std::move(receiver);
  }

  // Refuses new jobs and waits for running ones. Idempotent.
  void shutdown();

  // The threads alive now: running a job, or kept idle.
  std::size_t size() const;

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<bool> ended;  // set by the thread, under the lock, as it leaves
  };
  void work(const std::shared_ptr<bool>& ended, const std::stop_token& stop);

  Monitor monitor_;
  std::string name_;
  std::size_t idle_kept_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t idle_ = 0;  // threads waiting for a job
  std::size_t started_ = 0;
  std::list<Worker> workers_;
  bool stopping_ = false;
};

}  // namespace ombrel::core
