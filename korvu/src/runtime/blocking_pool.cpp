#include "korvu/runtime/blocking_pool.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace korvu::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_ready_.notify_all();
  all_exited_.wait(lock, [this] { return threads_ == 0; });
}

bool BlockingPool::post(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  // Idle threads are counted while they wait; only start a thread when every
  // existing one is busy with a job of its own.
  if (idle_ >= jobs_.size() || threads_ >= max_threads_) {
    work_ready_.notify_one();
    return true;
  }
  ++threads_;
  lock.unlock();
  try {
    std::thread(&BlockingPool::worker, this).detach();
  } catch (const std::system_error&) {
    lock.lock();
    --threads_;
    if (threads_ == 0) {
      // Nobody would ever run the job: this is the "cannot create a thread" state
      // the process cannot recover from.
      std::fputs("failed to spawn blocking thread\n", stderr);
      std::abort();
    }
    work_ready_.notify_one();
  }
  return true;
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = work_ready_.wait_for(lock, idle_timeout_,
                                       [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle for the whole timeout
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release captures outside the lock
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) all_exited_.notify_all();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

BlockingPool& blocking_pool() {
  static BlockingPool pool;
  return pool;
}

}  // namespace korvu::runtime
