#include "core/runtime/blocking_pool.hpp"

#include <fmt/format.h>

#include "core/runtime/named_thread.hpp"

namespace ombrel::core {

BlockingPool::BlockingPool(std::size_t threads, std::string_view name) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.push_back(spawn_thread(ThreadName::runtime(fmt::format("{}-{}", name, i)),
                                    [this](std::stop_token stop) { work(stop); }));
  }
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::move_only_function<void()> job) {
  {
    auto lock = monitor_.lock();
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    monitor_.notify_all();
  }
  return true;
}

void BlockingPool::shutdown() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    auto lock = monitor_.lock();
    stopping_ = true;
    dropped.swap(jobs_);
  }
  // Dropped outside the lock: a job's destructor may close a one-shot that someone waits on.
  dropped.clear();
  for (auto& thread : threads_) thread.request_stop();
  for (auto& thread : threads_) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
}

void BlockingPool::work(const std::stop_token& stop) {
  for (;;) {
    std::move_only_function<void()> job;
    {
      auto lock = monitor_.lock();
      if (!monitor_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace ombrel::core
