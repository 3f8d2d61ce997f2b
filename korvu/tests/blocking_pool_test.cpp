#include "korvu/runtime/blocking_pool.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "korvu/result.hpp"
#include "korvu/runtime/completion.hpp"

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
  korvu::Result<int> result = 0;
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
      return korvu::Result<int>(42);
    };
    result = co_await korvu::runtime::spawn_blocking(pool, std::move(job));
    resumed_on = std::this_thread::get_id();
  };
  std::exception_ptr failure;
  // The closure holds the captures the coroutine refers to: it must outlive the run.
  boost::asio::co_spawn(ioc, body(), [&](std::exception_ptr e) { failure = e; });
  ioc.run_for(10s);

  EXPECT_FALSE(failure);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 42);
  EXPECT_TRUE(timer_fired_while_blocked);
  EXPECT_NE(job_thread, runtime_thread);
  EXPECT_EQ(resumed_on, runtime_thread);
}

// The coroutine's side is gone before the job ends: the io_context (and the frame)
// is destroyed while the job still runs. The pool thread must then drop the result
// instead of touching the context (AddressSanitizer reports any use after free), and
// the abandoned frame is destroyed rather than leaked.
TEST(SpawnBlocking, AJobOutlivingItsRuntimeDropsItsResult) {
  korvu::runtime::BlockingPool pool(1, 10s);
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto frame_alive = std::make_shared<int>(0);
  std::weak_ptr<int> frame_watch = frame_alive;
  {
    boost::asio::io_context ioc(1);
    // Parameters, not captures: the frame holds them, and the job holds copies that
    // outlive both the frame and the closure.
    auto body = [&pool](std::shared_ptr<int> alive, std::promise<void>* started,
                        std::shared_future<void> released) -> boost::asio::awaitable<void> {
      auto job = [started, released] {
        started->set_value();
        released.wait();
        return korvu::Result<int>(7);
      };
      (void)co_await korvu::runtime::spawn_blocking(pool, std::move(job));
      ADD_FAILURE() << "resumed after its runtime was destroyed (" << *alive << ")";
    };
    boost::asio::co_spawn(ioc, body(std::move(frame_alive), &started, released), [](std::exception_ptr) {});
    ioc.poll();  // the coroutine hands the job to the pool and waits
    EXPECT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_TRUE(frame_watch.expired());
  release.set_value();
  // The pool's destructor waits for the job, which completes into the abandoned wait.
}

TEST(SpawnBlocking, CancellationEndsTheWaitAtOnce) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context ioc(1);
  korvu::runtime::BlockingPool pool(1, 10s);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::optional<korvu::Result<int>> lookup;
  auto body = [&]() -> boost::asio::awaitable<void> {
    auto job = [released] {
      released.wait();
      return korvu::Result<int>(1);
    };
    boost::asio::steady_timer deadline(ioc, 0ms);
    auto raced = co_await (korvu::runtime::spawn_blocking(pool, std::move(job)) ||
                           deadline.async_wait(boost::asio::use_awaitable));
    // The job is still blocked: the race ended without waiting for it.
    EXPECT_EQ(raced.index(), 1u);
    release.set_value();
  };
  boost::asio::co_spawn(ioc, body(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  ioc.run_for(10s);
  EXPECT_TRUE(ioc.stopped());
}

TEST(Completion, HandsOverBeforeOrAfterTheWaitAndReportsADroppedSender) {
  enum class Order { SendFirst, WaitFirst, Drop };
  for (Order order : {Order::SendFirst, Order::WaitFirst, Order::Drop}) {
    SCOPED_TRACE(static_cast<int>(order));
    boost::asio::io_context ioc(1);
    auto channel = korvu::runtime::make_completion<std::string>();
    auto& sender = channel.first;
    std::optional<std::optional<std::string>> got;
    auto body = [&]() -> boost::asio::awaitable<void> { got = co_await std::move(channel.second).wait(); };
    auto complete = [&sender, order] {
      if (order == Order::Drop) {
        auto dropped = std::move(sender);
      } else {
        std::move(sender).complete("value");
      }
    };
    if (order == Order::SendFirst) complete();
    boost::asio::co_spawn(ioc, body(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
    std::thread producer;
    if (order != Order::SendFirst) {
      ioc.poll();  // the coroutine waits before the producer thread starts
      producer = std::thread(complete);
    }
    ioc.run_for(10s);
    if (producer.joinable()) producer.join();
    ASSERT_TRUE(got.has_value());
    if (order == Order::Drop) {
      EXPECT_FALSE(got->has_value());
    } else {
      EXPECT_EQ(got->value_or(""), "value");
    }
  }
}

// A wait with an on_cancel hook outlives the cancellation: the hook makes the producer
// answer, and the race ends only then.
TEST(Completion, CancelHookKeepsTheWaitUntilTheProducerAnswers) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context ioc(1);
  auto channel = korvu::runtime::make_completion<int>();
  std::promise<void> cancelled;
  bool hook_ran = false;
  std::thread producer([&, hooked = cancelled.get_future()] {
    hook_ran = hooked.wait_for(10s) == std::future_status::ready;
    std::move(channel.first).complete(5);
  });
  bool producer_answered_first = false;
  auto body = [&]() -> boost::asio::awaitable<void> {
    korvu::runtime::WaitHooks hooks;
    hooks.on_cancel = [&] { cancelled.set_value(); };
    boost::asio::steady_timer deadline(ioc, 0ms);
    auto raced = co_await (std::move(channel.second).wait(std::move(hooks)) ||
                           deadline.async_wait(boost::asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    producer_answered_first = hook_ran;
  };
  boost::asio::co_spawn(ioc, body(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  ioc.run_for(10s);
  producer.join();
  EXPECT_TRUE(hook_ran);
  EXPECT_TRUE(producer_answered_first);
}

}  // namespace
