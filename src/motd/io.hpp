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
#include "korvu/runtime/deadline.hpp"

namespace vardel_korvu::motd::io {

// The deadline helpers of the relay core, used throughout the status service.
using korvu::runtime::time_limit;
using korvu::runtime::timed_out;
using korvu::runtime::within;
using korvu::runtime::write_all;

// The stream addresses of `host` with `port`, looked up with getaddrinfo on the
// runtime's blocking pool. Cancellable: a cancelled wait returns at once (with
// operation_aborted) and the lookup's late answer is dropped. Errors: "failed to
// lookup address information: <reason>", "could not resolve to any address".
boost::asio::awaitable<korvu::Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(std::string host,
                                                                                          std::uint16_t port);

// The stream addresses of an address text "host:port" or "[v6]:port" (the port is
// required), looked up like `resolve`. Errors: "invalid socket address" (no ":"),
// "invalid port value" (not a decimal 0-65535), and those of `resolve`.
boost::asio::awaitable<korvu::Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_address(std::string text);

// A socket connected to the first of `endpoints` that accepts, trying them in order;
// the last attempt's error when none does ("could not resolve to any address" for an
// empty list). TCP_NODELAY is set on the connected socket (a failure is an error).
boost::asio::awaitable<korvu::Result<boost::asio::ip::tcp::socket>> connect_first(
    std::vector<boost::asio::ip::tcp::endpoint> endpoints);

}  // namespace vardel_korvu::motd::io
