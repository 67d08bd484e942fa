#include "core/runtime/blocking_pool.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/runtime/named_thread.hpp"

namespace ombrel::core {

namespace {

// Thread names need not be unique; the number keeps them short.
constexpr std::size_t kNameNumbers = 1000;

}  // namespace

BlockingPool::BlockingPool(std::size_t idle_kept, std::string_view name)
    : name_(name), idle_kept_(idle_kept) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::move_only_function<void()> job) {
  std::list<Worker> ended;
  {
    auto lock = monitor_.lock();
    if (stopping_) return false;
    for (auto it = workers_.begin(); it != workers_.end();) {
      const auto next = std::next(it);
      if (*it->ended) ended.splice(ended.end(), workers_, it);
      it = next;
    }
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_) {
      monitor_.notify_all();
    } else {
      // Every idle thread has a job already: this one gets a thread of its own.
      auto flag = std::make_shared<bool>(false);
      try {
        auto thread = spawn_thread(ThreadName::runtime(fmt::format("{}-{}", name_, started_ % kNameNumbers)),
                                   [this, flag](std::stop_token stop) { work(flag, stop); });
        workers_.push_back(Worker{std::move(thread), std::move(flag)});
        ++started_;
      } catch (const std::system_error&) {
        // No thread took it: the job is still last in line.
        jobs_.pop_back();
        return false;
      }
    }
  }
  // Joined outside the lock: they have left their loop and end at once.
  ended.clear();
  return true;
}

void BlockingPool::shutdown() {
  std::deque<std::move_only_function<void()>> dropped;
  std::list<Worker> workers;
  {
    auto lock = monitor_.lock();
    stopping_ = true;
    dropped.swap(jobs_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      const auto next = std::next(it);
      // A job that shuts its own pool down can't wait for its own thread.
      if (it->thread.get_id() != std::this_thread::get_id()) workers.splice(workers.end(), workers_, it);
      it = next;
    }
    monitor_.notify_all();
  }
  // Dropped outside the lock: a job's destructor may close a one-shot that someone waits on.
  dropped.clear();
  for (auto& worker : workers) worker.thread.request_stop();
  workers.clear();
}

std::size_t BlockingPool::size() const {
  auto lock = monitor_.lock();
  std::size_t alive = 0;
  for (const auto& worker : workers_) alive += *worker.ended ? 0 : 1;
  return alive;
}

void BlockingPool::work(const std::shared_ptr<bool>& ended, const std::stop_token& stop) {
  auto lock = monitor_.lock();
  for (;;) {
    ++idle_;
    monitor_.wait(lock, stop, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (jobs_.empty()) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    // Enough threads wait for work already.
    if (idle_ >= idle_kept_ && jobs_.size() <= idle_) break;
  }
  *ended = true;
}

}  // namespace ombrel::core
