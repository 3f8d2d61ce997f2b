#pragma once
// The multi-threaded asynchronous runtime: one io_context run by one thread per CPU
// the process may run on.
// block_on() runs a root coroutine until it completes and then tears the runtime
// down: the context is stopped, its threads joined and every coroutine still
// suspended (connection tasks still relaying) is destroyed, closing its sockets.

#include <sched.h>

#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace korvu::runtime {

class Runtime {
 public:
  explicit Runtime(unsigned threads = default_thread_count())
      : threads_(threads == 0 ? 1 : threads), ioc_(static_cast<int>(threads_)) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() noexcept { return ioc_; }
  unsigned threads() const noexcept { return threads_; }

  // One thread per CPU the process may run on: a relay pinned to some CPUs (taskset,
  // a cpuset) must not run more threads than it has CPUs.
  static unsigned default_thread_count() noexcept {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
      int n = CPU_COUNT(&allowed);
      if (n > 0) return static_cast<unsigned>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
  }

  // Runs `root` to completion on the runtime's threads (the calling thread is one of
  // them), then stops the runtime. An exception escaping `root` is rethrown here.
  template <class T>
  T block_on(boost::asio::awaitable<T> root) {
    std::optional<T> result;
    std::exception_ptr failure;
    // The root task races branches with awaitable operators, which need a strand on
    // a multi-threaded context.
    boost::asio::co_spawn(boost::asio::make_strand(ioc_), std::move(root), [&](std::exception_ptr e, T value) {
      if (e) {
        failure = e;
      } else {
        result.emplace(std::move(value));
      }
      ioc_.stop();
    });
    run_threads();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

 private:
  void run_threads() {
    std::vector<std::thread> extra;
    extra.reserve(threads_ - 1);
    for (unsigned i = 1; i < threads_; ++i) extra.emplace_back([this] { ioc_.run(); });
    ioc_.run();
    for (auto& t : extra) t.join();
  }

  unsigned threads_;
  boost::asio::io_context ioc_;
};

}  // namespace korvu::runtime
