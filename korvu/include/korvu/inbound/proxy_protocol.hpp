#pragma once
// The PROXY protocol on the relay's own sockets: the header a trusted front puts
// before its client's bytes, read from the accepted socket, and the header the relay
// puts before its own upstream connections. The byte format itself is the protocol
// library's (korvu/minecraft/proxy_header.hpp).
//
// Only a peer in `network.proxy_protocol.trusted_proxies` is read for a header, and
// such a peer must send one; from anybody else the same bytes are a malformed first
// frame.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvu/config.hpp"
#include "korvu/minecraft/ip_address.hpp"
#include "korvu/minecraft/proxy_header.hpp"
#include "korvu/result.hpp"

namespace korvu::inbound {

// The client's addresses as the relay knows them: the socket's own, or those a
// trusted front's PROXY header gave.
struct ClientAddresses {
  std::optional<boost::asio::ip::tcp::endpoint> peer;   // the player
  std::optional<boost::asio::ip::tcp::endpoint> local;  // the address the player connected to
};

// Endpoint conversions. An IPv4-mapped IPv6 address (a dual-stack socket's view of an
// IPv4 peer) becomes its IPv4 address.
minecraft::IpEndpoint to_ip_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);
boost::asio::ip::tcp::endpoint to_tcp_endpoint(const minecraft::IpEndpoint& endpoint);

// A header read from a trusted front, and the client bytes read along with it (a
// version 1 line has no length, so its read may take the client's first bytes too).
struct ReceivedProxyHeader {
  minecraft::ProxyHeader header;
  std::vector<std::uint8_t> after;
};

// Reads the PROXY header at the start of `client` within `limit` and counts its
// outcome (accepted; local; missing: no whole header, or no header signature;
// invalid; unsupported family). Errors, under the
// context "read PROXY protocol header": the parser's fixed texts (a stream that does
// not begin with a header fails with "invalid PROXY protocol signature"), "read
// PROXY protocol header timed out after <limit_ms>ms", the socket's errors and "early
// eof". Must run on the connection's strand.
boost::asio::awaitable<Result<ReceivedProxyHeader>> read_proxy_header(boost::asio::ip::tcp::socket& client,
                                                                      std::uint64_t limit_ms);

// The header for an upstream connection on behalf of `client`: its peer and local
// addresses (the local one taken from `client_socket` when the front gave none), or,
// when the peer is unknown, a header without addresses (v2 LOCAL, v1 "UNKNOWN").
std::vector<std::uint8_t> upstream_proxy_header(config::ProxyProtocolVersion version, const ClientAddresses& client,
                                                const boost::asio::ip::tcp::socket& client_socket);

}  // namespace korvu::inbound
