#pragma once
// The inbound listening socket: resolution of `network.socket.listen_addr` and the
// bind over every resolved address with the listener options.
//
// Address forms: a literal socket address ("1.2.3.4:25565", "[::1]:25565") is
// used as it is; any other text is split at its last colon into a host, resolved
// by the system resolver (getaddrinfo, in the resolver's order), and a decimal
// port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvu/config.hpp"
#include "korvu/result.hpp"

namespace korvu::inbound {

// A literal IPv4 "a.b.c.d:port" or IPv6 "[addr]:port" (an optional numeric
// "%scope" inside the brackets); nullopt for any other text. Pure.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// Every socket address of a listening-address text. Blocking: a host name goes to
// getaddrinfo; call it on the blocking pool. Errors: "invalid socket address" (no
// colon), "invalid port value" (not a decimal 0-65535), the resolver's failure
// ("failed to lookup address information: ..."). An empty list is returned as it is.
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_listen_addr(std::string_view text);

// Every stream address of `host` (getaddrinfo, in the resolver's order) with `port`.
// Blocking: call it on the blocking pool. Errors: "host name contains null byte",
// "failed to lookup address information: ...". An empty list is returned as it is.
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_host(const std::string& host, std::uint16_t port);

// Binds the listener from the listener settings. The resolution runs on the
// blocking pool (a literal address needs none); each resolved address is tried in
// order with the full listener sequence until one succeeds. Returns the acceptor,
// non-blocking and registered with the calling coroutine's executor, or: the
// resolution error, "no socket address resolved" for an empty resolution, the
// error of the last address when every address failed, or the registration error.
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor>> bind_listener(
    config::NetworkSocketConfig settings);

}  // namespace korvu::inbound
