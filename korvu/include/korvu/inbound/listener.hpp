#pragma once
// The inbound listening socket: resolution of `network.socket.listen_addr`
// (network/address.hpp) and the bind over every resolved address with the listener
// options.


#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvu/config.hpp"
#include "korvu/result.hpp"

namespace korvu::inbound {

// Binds the listener from the listener settings. The resolution runs on the
// blocking pool (a literal address needs none); each resolved address is tried in
// order with the full listener sequence until one succeeds. Returns the acceptor,
// non-blocking and registered with the calling coroutine's executor, or: the
// resolution error, "no socket address resolved" for an empty resolution, the
// error of the last address when every address failed, or the registration error.
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor>> bind_listener(
    config::NetworkSocketConfig settings);

}  // namespace korvu::inbound
