#pragma once
// Awaiting blocking work from a coroutine: the job runs on the blocking pool and the
// coroutine resumes on its own executor with the job's result. No runtime thread
// blocks. The job must not throw (it returns failures as values).
//
// Cancellation (a deadline raced with `||`) ends the wait at once with
// operation_aborted; the job runs to its end and its result is dropped. So does the
// destruction of the coroutine's execution context while the job runs (completion.hpp):
// the pool never completes into a context that is gone.
//
// g++ 12 destroys the captures of a lambda written directly inside the co_await
// expression once too often: build the job as a named local and move it in.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>

#include "korvu/result.hpp"
#include "korvu/runtime/blocking_pool.hpp"
#include "korvu/runtime/completion.hpp"

namespace korvu::runtime {

// The job returns a Result (any Result<T>).
template <class Fn>
auto spawn_blocking(BlockingPool& pool, Fn fn) -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  static_assert(std::is_constructible_v<R, Error>, "return a korvu::Result");
  auto [sender, receiver] = make_completion<R>();
  auto job = [fn = std::optional<Fn>(std::move(fn)), sender = std::move(sender)]() mutable {
    R result = (*fn)();
    fn.reset();  // the job's captures go before the coroutine resumes
    std::move(sender).complete(std::move(result));
  };
  // std::function needs a copyable callable: keep the move-only job behind a pointer.
  auto boxed = std::make_shared<decltype(job)>(std::move(job));
  if (!pool.post([boxed] { (*boxed)(); })) (*boxed)();  // pool shutting down: run inline
  boxed.reset();
  std::optional<R> result = co_await std::move(receiver).wait();
  if (!result) co_return R(Error::from_code(boost::system::error_code(boost::asio::error::operation_aborted)));
  co_return std::move(*result);
}

template <class Fn>
auto spawn_blocking(Fn fn) -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
  return spawn_blocking(blocking_pool(), std::move(fn));
}

}  // namespace korvu::runtime
