/*
 * Opens a listening TCP socket for the configured address and wraps it in a Boost.Asio acceptor on
 * the calling coroutine's executor. A literal socket address is parsed in place; any other text is
 * resolved through spawn_blocking, so name lookup runs off the coroutine. The resolved endpoints
 * and the open callback go to bind_first, which yields one opened descriptor together with its
 * protocol. That descriptor is then assigned to the acceptor, and ownership passes to it.
 */
#include "korvu/inbound/listener.hpp"

#include <cerrno>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "korvu/network/address.hpp"
#include "korvu/network/first_address.hpp"
#include "korvu/network/socket_options.hpp"
#include "korvu/unique_fd.hpp"
#include "korvu/runtime/spawn_blocking.hpp"

namespace korvu::inbound {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<Result<tcp::acceptor>> bind_listener(config::NetworkSocketConfig settings) {
  Result<std::vector<tcp::endpoint>> resolved = std::vector<tcp::endpoint>{};
  if (auto literal = network::parse_socket_address(settings.listen_addr)) {
    resolved = std::vector<tcp::endpoint>{*literal};
  } else {
    // A named job: g++ 12 destroys a capturing temporary in a co_await expression twice.
    auto resolve = [text = settings.listen_addr] { return network::resolve_socket_address(text); };
    resolved = co_await runtime::spawn_blocking(std::move(resolve));
  }
  if (!resolved) co_return std::move(resolved).error();
  // An empty resolution is its own error, so bind_first is never handed an empty list.
  if (resolved->empty()) co_return Error("no socket address resolved");

  // The protocol is returned with the descriptor so the acceptor is assigned with the same address
  // family the socket was opened with.
  auto open = [&settings](const tcp::endpoint& ep) -> Result<std::pair<UniqueFd, tcp>> {
    auto opened = network::open_listener(ep.data(), static_cast<socklen_t>(ep.size()), settings);
    if (!opened) return std::move(opened).error();
    return std::pair(std::move(opened).value(), ep.protocol());
  };
  auto opened = network::bind_first<std::pair<UniqueFd, tcp>>(*resolved, open);
  if (!opened) co_return std::move(opened).error();
  auto [fd, protocol] = std::move(opened).value();  // non-blocking already
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  acceptor.assign(protocol, fd.get(), ec);
  if (ec) co_return Error::from_code("register listener", ec);
  (void)std::move(fd).release();  // the acceptor owns it now
  co_return std::move(acceptor);
}

}  // namespace korvu::inbound
