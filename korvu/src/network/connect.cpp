/*
 * Opens an outbound TCP connection in steps whose order matters. It picks Multipath TCP or not
 * from the per-upstream memory, starts a nonblocking connect, hands the descriptor to an Asio
 * socket, waits for writability and reads the connect result. It then records any fallback, and
 * connect_outbound finally applies the stream options.
 */
#include "korvu/network/connect.hpp"

#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvu/network/multipath_memory.hpp"
#include "korvu/network/socket_options.hpp"

namespace korvu::network {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<Result<tcp::socket>> open_outbound(asio::any_io_executor executor, tcp::endpoint endpoint,
                                                   const config::NetworkSocketConfig& config) {
  // Multipath TCP unless this upstream was seen falling back to plain TCP lately.
  const bool multipath = config.multipath_tcp && multipath_memory().try_multipath(endpoint);
  auto started =
      start_outbound_connect(endpoint.data(), static_cast<socklen_t>(endpoint.size()), config, multipath);
  if (!started) co_return std::move(started).error();
  UniqueFd fd = std::move(started).value();

  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(endpoint.protocol(), fd.get(), ec);
  // On failure fd still holds the descriptor, so returning closes it.
  if (ec) co_return Error::from_code(ec).with_origin("register outbound socket");
  (void)std::move(fd).release();  // the socket owns it now

  auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  if (wait_ec) co_return Error::from_code(wait_ec).with_origin("connect");
  // Writability only means the connect finished; the result itself comes from SO_ERROR.
  if (auto r = finish_outbound_connect(socket.native_handle()); !r) co_return std::move(r).error();
  if (multipath) multipath_memory().record(endpoint, multipath_fell_back(socket.native_handle()));
  co_return std::move(socket);
}

asio::awaitable<Result<tcp::socket>> connect_outbound(asio::any_io_executor executor, tcp::endpoint endpoint,
                                                      config::NetworkSocketConfig config) {
  Result<tcp::socket> socket = co_await open_outbound(std::move(executor), endpoint, config);
  if (!socket) co_return std::move(socket).error();
  if (auto r = apply_stream_options(socket->native_handle(), config); !r) co_return std::move(r).error();
  co_return std::move(socket).value();
}

}  // namespace korvu::network
