#include "korvu/runtime/blocking_pool.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "korvu/runtime/spawn_blocking.hpp"

using namespace std::chrono_literals;

namespace {

TEST(BlockingPool, GrowsForConcurrentJobsUpToItsLimit) {
  korvu::runtime::BlockingPool pool(3, 10s);
  std::latch started(3);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.post([&, released] {
      started.count_down();
      released.wait();
      ++done;
    }));
  }
  // Three jobs run at once: the pool had to grow to its limit and no further.
  started.wait();
  EXPECT_EQ(pool.thread_count(), 3u);
  release.set_value();
  for (int i = 0; i < 500 && done.load() < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 5);
}

TEST(BlockingPool, IdleThreadsExitAfterTheTimeout) {
  korvu::runtime::BlockingPool pool(4, 50ms);
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  for (int i = 0; i < 500 && pool.thread_count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  // A new job after the pool shrank to nothing still runs.
  std::promise<void> again;
  pool.post([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
}

TEST(BlockingPool, DestructorFinishesQueuedJobs) {
  std::atomic<int> done{0};
  {
    korvu::runtime::BlockingPool pool(1, 10s);
    for (int i = 0; i < 10; ++i) pool.post([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 10);
}

TEST(SpawnBlocking, ResumesOnTheRuntimeWithTheResultWhileTheRuntimeKeepsRunning) {
  boost::asio::io_context ioc(1);
  korvu::runtime::BlockingPool pool(2, 10s);
  std::thread::id runtime_thread;
  std::thread::id job_thread;
  std::thread::id resumed_on;
  int result = 0;
  bool timer_fired_while_blocked = false;

  std::promise<void> unblock;
  auto unblocked = unblock.get_future().share();
  auto body = [&]() -> boost::asio::awaitable<void> {
    runtime_thread = std::this_thread::get_id();
    // While the job blocks, the runtime thread must stay free for other work.
    boost::asio::post(ioc, [&] {
      timer_fired_while_blocked = true;
      unblock.set_value();
    });
    auto job = [&, unblocked] {
      job_thread = std::this_thread::get_id();
      unblocked.wait();
      return 42;
    };
    result = co_await korvu::runtime::spawn_blocking(pool, std::move(job));
    resumed_on = std::this_thread::get_id();
  };
  std::exception_ptr failure;
  // The closure holds the captures the coroutine refers to: it must outlive the run.
  boost::asio::co_spawn(ioc, body(), [&](std::exception_ptr e) { failure = e; });
  ioc.run_for(10s);

  EXPECT_FALSE(failure);
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(timer_fired_while_blocked);
  EXPECT_NE(job_thread, runtime_thread);
  EXPECT_EQ(resumed_on, runtime_thread);
}

}  // namespace
