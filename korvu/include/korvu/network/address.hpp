#pragma once
// Socket addresses in text: the literal forms, name resolution with the system
// resolver, and the display form. One module for every place that turns text into
// socket addresses: the listener, the upstream connect and the status service's
// upstream.
//
// Address forms: a literal socket address ("1.2.3.4:25565", "[::1]:25565") is used
// as it is; any other text is split at its last colon into a host, resolved by the
// system resolver (getaddrinfo, in the resolver's order), and a decimal port.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "korvu/result.hpp"

namespace korvu::network {

// A literal IPv4 "a.b.c.d:port" or IPv6 "[addr]:port" (an optional numeric
// "%scope" inside the brackets); nullopt for any other text. Pure.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// Every socket address of an address text. Blocking: a host name goes to
// getaddrinfo; call it on the blocking pool. Errors: "invalid socket address" (no
// colon), "invalid port value" (not a decimal 0-65535), the resolver's failure
// ("failed to lookup address information: ..."). An empty list is returned as it is.
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_socket_address(std::string_view text);

// Every stream address of `host` (getaddrinfo, in the resolver's order) with `port`.
// Blocking: call it on the blocking pool. Errors: "host name contains null byte",
// "failed to lookup address information: ...". An empty list is returned as it is.
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_host(const std::string& host, std::uint16_t port);

// "1.2.3.4:5" or "[::1]:5"; "?" for a family other than IPv4 and IPv6.
std::string format_socket_address(const sockaddr* addr);

}  // namespace korvu::network
