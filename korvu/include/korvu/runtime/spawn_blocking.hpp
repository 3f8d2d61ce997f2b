#pragma once
// Awaiting blocking work from a coroutine: the job runs on the blocking pool and the
// coroutine resumes on its own executor with the job's result. No runtime thread
// blocks. The job must not throw (it returns failures as values).
//
// g++ 12 destroys the captures of a lambda written directly inside the co_await
// expression once too often: build the job as a named local and move it in.

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvu/runtime/blocking_pool.hpp"

namespace korvu::runtime {

template <class Fn>
auto spawn_blocking(BlockingPool& pool, Fn fn)
    -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  static_assert(!std::is_void_v<R>, "return a value (for example korvu::Result<void>)");
  auto initiate = [&pool, fn = std::move(fn)](auto handler) mutable {
    // Outstanding work on the io_context keeps it running until the result has been
    // posted and every executor copy on the pool thread is gone. It is tracked through
    // the context's plain executor, whose destruction touches nothing, so that
    // releasing it is the pool thread's very last contact with the runtime.
    auto& context = static_cast<boost::asio::io_context&>(boost::asio::query(
        boost::asio::get_associated_executor(handler), boost::asio::execution::context));
    auto work = boost::asio::make_work_guard(context.get_executor());
    auto job = [fn = std::optional<Fn>(std::move(fn)), handler = std::move(handler),
                work = std::move(work)]() mutable {
      std::optional<R> result(std::in_place, (*fn)());
      fn.reset();
      {
        auto ex = boost::asio::get_associated_executor(handler);
        boost::asio::post(ex, [handler = std::move(handler), result = std::move(*result)]() mutable {
          std::move(handler)(std::move(result));
        });
      }
      result.reset();
      work.reset();
    };
    // std::function needs a copyable callable: keep the move-only job behind a pointer.
    auto boxed = std::make_shared<decltype(job)>(std::move(job));
    bool queued = pool.post([boxed] { (*boxed)(); });
    if (!queued) (*boxed)();  // pool shutting down: run inline rather than lose the handler
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
      std::move(initiate), boost::asio::use_awaitable);
}

template <class Fn>
auto spawn_blocking(Fn fn) -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
  return spawn_blocking(blocking_pool(), std::move(fn));
}

}  // namespace korvu::runtime
