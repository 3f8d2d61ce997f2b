#pragma once
// Deadlines and whole writes for connection coroutines. `within` races an operation
// against a timer; it must run on the connection's strand (awaitable operators are not
// thread-safe on a multi-threaded context otherwise).

#include <chrono>
#include <memory>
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

// `op`, reads of `socket` alone, or nullopt when `limit` passed first. The cheap form
// of `within` for reads on the connection path: one timer whose expiry ends the
// socket's reading (its pending read is cancelled and further reads see the end of
// the stream, so an `op` that reads again ends too), instead of a race of two
// coroutines. The socket is not read again after a time-out. Must run on the
// socket's strand.
template <class T>
boost::asio::awaitable<std::optional<T>> socket_within(boost::asio::ip::tcp::socket& socket,
                                                       std::chrono::milliseconds limit,
                                                       boost::asio::awaitable<T> op) {
  // Shared with the timer's handler, which may run after this frame is gone (when the
  // limit passed just as `op` completed): it touches the socket only before `done`.
  struct State {
    bool fired = false;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  boost::asio::steady_timer timer(socket.get_executor(), limit);
  timer.async_wait([state, &socket](const boost::system::error_code& ec) {
    if (ec || state->done) return;
    state->fired = true;
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_receive, ignored);
    socket.cancel(ignored);
  });
  T result = co_await std::move(op);
  state->done = true;
  timer.cancel();
  if (state->fired) co_return std::nullopt;
  co_return std::optional<T>(std::move(result));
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
