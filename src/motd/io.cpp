/*
 * Lookups and connects for the status service. resolve and resolve_address wrap blocking lookups
 * in jobs run by spawn_blocking, with non_empty turning an empty answer into an error.
 * connect_first passes the endpoints to the network layer's connect_first, with connect_one as the
 * attempt for each address, then sets TCP_NODELAY.
 */
#include "motd/io.hpp"

#include <functional>

#include "korvu/network/address.hpp"
#include "korvu/network/first_address.hpp"
#include "korvu/runtime/spawn_blocking.hpp"

namespace vardel_korvu::motd::io {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using korvu::Error;
using korvu::Result;
using Endpoints = std::vector<tcp::endpoint>;

// Every lookup answers with at least one address or an error.
Result<Endpoints> non_empty(Result<Endpoints> endpoints) {
  if (endpoints.ok() && endpoints->empty()) return Error("could not resolve to any address");
  return endpoints;
}

using LookupJob = std::function<Result<Endpoints>()>;

// as_tuple returns a failed connect as an Error value rather than throwing it out of the
// coroutine.
awaitable<Result<tcp::socket>> connect_one(asio::any_io_executor executor, tcp::endpoint endpoint) {
  tcp::socket socket(executor);
  auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::from_code(ec);
  co_return std::move(socket);
}

}  // namespace

// (The jobs are named locals: g++ 12 mishandles a capturing lambda temporary in a
// co_await expression.)
awaitable<Result<Endpoints>> resolve(std::string host, std::uint16_t port) {
  LookupJob job = [host = std::move(host), port] { return non_empty(korvu::network::resolve_host(host, port)); };
  co_return co_await korvu::runtime::spawn_blocking(std::move(job));
}

awaitable<Result<Endpoints>> resolve_address(std::string text) {
  LookupJob job = [text = std::move(text)] { return non_empty(korvu::network::resolve_socket_address(text)); };
  co_return co_await korvu::runtime::spawn_blocking(std::move(job));
}

awaitable<Result<tcp::socket>> connect_first(Endpoints endpoints) {
  // Checked here as well, since a caller may pass a list that did not come from resolve.
  if (endpoints.empty()) co_return Error("could not resolve to any address");
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The executor is captured by reference; it is a local of this frame, which lives until the
  // awaited connect_first below has finished.
  korvu::network::ConnectAttempt attempt = [&executor](const tcp::endpoint& endpoint) -> awaitable<Result<tcp::socket>> {
    return connect_one(executor, endpoint);
  };
  Result<tcp::socket> connected = co_await korvu::network::connect_first(endpoints, std::move(attempt));
  if (!connected) co_return std::move(connected).error();
  boost::system::error_code option_ec;
  connected->set_option(tcp::no_delay(true), option_ec);
  if (option_ec) co_return Error::from_code("set TCP_NODELAY", option_ec);
  co_return std::move(connected).value();
}

}  // namespace vardel_korvu::motd::io
