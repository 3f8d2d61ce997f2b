#pragma once
// Deadlines and whole writes for connection coroutines. `within` races an operation
// against a timer; it must run on the connection's strand (awaitable operators are not
// thread-safe on a multi-threaded context otherwise).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvu/result.hpp"

namespace korvu::runtime {

// Limits beyond this are treated as this long, so that adding one to the clock cannot
// overflow (a century).
inline constexpr std::uint64_t kMaxTimeLimitMs = 100ULL * 365 * 24 * 3600 * 1000;

inline std::chrono::milliseconds time_limit(std::uint64_t ms) noexcept {
  return std::chrono::milliseconds(ms > kMaxTimeLimitMs ? kMaxTimeLimitMs : ms);
}

// Races need a default-constructible result (a cancelled branch yields one); Result
// has none, so the raced operation is wrapped in an optional.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// `op`'s result, or nullopt when `limit` passed first. The loser is cancelled; the
// race completes once `op` has honoured the cancellation, and a socket `op` used
// stays usable.
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto winner = co_await (as_optional(std::move(op)) ||
                          timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return std::nullopt;
}

// An elapsed time limit as an error of the TimedOut kind.
inline Error timed_out(std::string message) {
  return Error(std::move(message), make_error_code(IoKind::TimedOut));
}

// Writes the whole buffer: the socket's error, or "failed to write whole buffer" when
// the socket accepted less.
boost::asio::awaitable<Result<void>> write_all(boost::asio::ip::tcp::socket& stream,
                                               boost::asio::const_buffer bytes);

}  // namespace korvu::runtime
