#pragma once
// I/O helpers of the status service (internal to src/motd): time limits, whole-buffer
// writes, name resolution on the blocking pool and connecting to the first address
// that accepts. Coroutines here run on the calling connection's strand; the races
// (`within`) need that strand on a multi-threaded context.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvu/result.hpp"

namespace vardel_korvu::motd::io {

// Limits beyond this are treated as this long, so that adding one to the clock
// cannot overflow (a century).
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
// race completes once `op` has honoured the cancellation.
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto winner = co_await (as_optional(std::move(op)) ||
                          timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return std::nullopt;
}

// An elapsed time limit as an error with the TimedOut kind.
korvu::Error timed_out(std::string message);

// Writes the whole buffer: the socket's error, or "failed to write whole buffer" when
// the socket accepted less.
boost::asio::awaitable<korvu::Result<void>> write_all(boost::asio::ip::tcp::socket& stream,
                                                      boost::asio::const_buffer bytes);

// The stream addresses of `host` with `port`, looked up with getaddrinfo on the
// runtime's blocking pool. Cancellable: a cancelled wait returns at once (with
// operation_aborted) and the lookup's late answer is dropped. Errors: "failed to
// lookup address information: <reason>", "could not resolve to any address".
boost::asio::awaitable<korvu::Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(std::string host,
                                                                                          std::uint16_t port);

// A socket connected to the first of `endpoints` that accepts, trying them in order;
// the last attempt's error when none does ("could not resolve to any address" for an
// empty list). TCP_NODELAY is set on the connected socket (a failure is an error).
boost::asio::awaitable<korvu::Result<boost::asio::ip::tcp::socket>> connect_first(
    std::vector<boost::asio::ip::tcp::endpoint> endpoints);

}  // namespace vardel_korvu::motd::io
