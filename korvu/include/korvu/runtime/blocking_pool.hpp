#pragma once
// A pool of threads for short blocking work (name resolution, whole-file reads);
// relays never run here. It grows on demand up to a fixed number of threads; a thread that
// stays idle for the idle timeout exits. Jobs never run on a runtime thread.
//
// Thread-safe. The destructor stops taking jobs, lets queued and running jobs
// finish, and waits for every thread to exit.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace korvu::runtime {

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 512;
  static constexpr std::chrono::milliseconds kDefaultIdleTimeout{10'000};

  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                        std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job. Returns false (and drops the job) once the pool is shutting down.
  bool post(std::function<void()> job);

  std::size_t thread_count() const;
  std::size_t idle_count() const;

 private:
  void worker();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_exited_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The process-wide pool, created on first use.
BlockingPool& blocking_pool();

}  // namespace korvu::runtime
