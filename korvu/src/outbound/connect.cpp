/*
 * Opens a TCP connection to an upstream target and returns it tuned with the configured stream
 * options. The target is first turned into endpoints: it is parsed as a literal socket address,
 * or, when that fails or a resolver is supplied, looked up by that resolver (or resolve_target) as
 * a job run through runtime::spawn_blocking. network::connect_first then tries the endpoints, with
 * `attempt` opening each one and `failed` logging each failure. The socket options are applied
 * only after a connection succeeds.
 */
#include "korvu/outbound/connect.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "korvu/elapsed.hpp"
#include "korvu/network/address.hpp"
#include "korvu/network/connect.hpp"
#include "korvu/network/first_address.hpp"
#include "korvu/network/socket_options.hpp"
#include "korvu/runtime/spawn_blocking.hpp"

namespace korvu::outbound {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "korvu::outbound";

}  // namespace

// The default resolver used when connect_upstream is given none.
Result<std::vector<tcp::endpoint>> resolve_target(const minecraft::RuntimeAddress& target) {
  return network::resolve_socket_address(target.text());
}

awaitable<Result<tcp::socket>> connect_upstream(const minecraft::RuntimeAddress& target,
                                                const config::NetworkSocketConfig& config, const log::Span& span,
                                                Resolver resolve) {
  const Clock::time_point connect_start = Clock::now();
  const std::string& target_addr = target.text();
  KLOG_TRACE_IN(span, kTarget, "[CONNECT/OUTBOUND] starting upstream connection", {"target_addr", target_addr});

  Result<std::vector<tcp::endpoint>> resolved = std::vector<tcp::endpoint>{};
  // A supplied resolver skips the literal parse, so every target goes through it, even a literal
  // address.
  std::optional<tcp::endpoint> literal = resolve ? std::nullopt : network::parse_socket_address(target_addr);
  if (literal) {
    resolved->push_back(*literal);
  } else {
    if (!resolve) resolve = resolve_target;
    // The target is captured by value, so the blocking job holds its own copy rather than a
    // reference into this coroutine's parameters.
    auto lookup = [resolve = std::move(resolve), target] { return resolve(target); };
    resolved = co_await runtime::spawn_blocking(std::move(lookup));
  }
  // A resolver failure is returned unchanged, without its own log line.
  if (!resolved) co_return std::move(resolved).error();
  // An empty resolver result counts as a failure, so connect_first is never given an empty list.
  if (resolved->empty()) {
    Error error("no socket address resolved");
    KLOG_TRACE_IN(span, kTarget, "[CONNECT/OUTBOUND] no upstream socket address resolved",
                  {"target_addr", target_addr}, {"error", error.message()});
    co_return error;
  }

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  tcp::endpoint tried;  // the last attempt's address: the connected one on success
  // Records the endpoint before opening it, so `tried` holds the address that the returned socket
  // is connected to.
  network::ConnectAttempt attempt = [&executor, &config, &tried](const tcp::endpoint& endpoint) {
    tried = endpoint;
    return network::open_outbound(executor, endpoint, config);
  };
  network::AttemptFailed failed = [&span, &target_addr](const tcp::endpoint& endpoint, const Error& error) {
    // The failed attempt's socket is already closed.
    const std::string resolved_addr = network::format_socket_address(endpoint.data());
    KLOG_TRACE_IN(span, kTarget, "[CONNECT/OUTBOUND] upstream connect attempt failed", {"target_addr", target_addr},
                  {"resolved_addr", resolved_addr}, {"error", error.message()});
  };
  Result<tcp::socket> connected = co_await network::connect_first(*resolved, std::move(attempt), std::move(failed));
  if (!connected) {
    Error error = std::move(connected).error();
    KLOG_WARN_IN(span, kTarget, "[CONNECT/OUTBOUND] all upstream connection attempts failed",
                 {"target_addr", target_addr}, {"connect_ms", elapsed_ms(connect_start)},
                 {"error", error.message()});
    co_return error;
  }
  tcp::socket socket = std::move(connected).value();
  // If tuning fails, the already connected socket is not returned but destroyed, and the caller
  // gets the tuning error.
  if (auto tuned = network::apply_stream_options(socket.native_handle(), config); !tuned) {
    const std::string resolved_addr = network::format_socket_address(tried.data());
    KLOG_WARN_IN(span, kTarget, "[CONNECT/OUTBOUND] failed to apply upstream socket options",
                 {"target_addr", target_addr}, {"resolved_addr", resolved_addr},
                 {"error", tuned.error().message()});
    co_return std::move(tuned).error();  // the socket closes here
  }
  co_return std::move(socket);
}

}  // namespace korvu::outbound
