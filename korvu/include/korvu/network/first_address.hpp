#pragma once
// Trying the resolved addresses of one address text in order, as the resolver
// returned them, until one works: one loop for every outbound connect (upstream
// server, status upstream) and one for every listener (players, metrics).

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvu/result.hpp"

namespace korvu::network {

using ConnectAttempt =
    std::function<boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>>(const boost::asio::ip::tcp::endpoint&)>;
using AttemptFailed = std::function<void(const boost::asio::ip::tcp::endpoint&, const Error&)>;

// The socket of the first of `endpoints` that `attempt` connects. Each failed attempt
// goes to `on_failure` (if set), for the caller's log line. A failure with
// operation_aborted (the caller was cancelled) ends the search at once. Errors: the
// last attempt's error; "no socket address resolved" for an empty list.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_first(
    const std::vector<boost::asio::ip::tcp::endpoint>& endpoints, ConnectAttempt attempt,
    AttemptFailed on_failure = {});

// The result of the first of `endpoints` that `bind` binds and listens on (a plain
// synchronous system-call sequence). Errors: the last attempt's error; "no socket
// address resolved" for an empty list.
template <class T, class Bind>
Result<T> bind_first(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints, Bind&& bind) {
  std::optional<Error> last_error;
  for (const boost::asio::ip::tcp::endpoint& endpoint : endpoints) {
    Result<T> bound = bind(endpoint);
    if (bound) return bound;
    last_error = std::move(bound).error();
  }
  if (last_error) return std::move(*last_error);
  return Error("no socket address resolved");
}

}  // namespace korvu::network
