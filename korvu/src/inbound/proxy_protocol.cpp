/*
 * Reads an optional PROXY protocol header from a freshly accepted client socket and builds the
 * header that is sent upstream. read_header feeds a growing buffer to parse_proxy_header and reads
 * only as many bytes as the parser allows. Any bytes that follow the header come back in `after`.
 * read_proxy_header bounds that read with a time limit and counts every result in the
 * proxy_headers metric. to_ip_endpoint and to_tcp_endpoint convert between Asio endpoints and the
 * parser's IpEndpoint, and upstream_proxy_header encodes a version 1 or 2 header from the client's
 * addresses.
 */
#include "korvu/inbound/proxy_protocol.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvu/metrics/metrics.hpp"
#include "korvu/runtime/deadline.hpp"

namespace korvu::inbound {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using metrics::ProxyHeaderOutcome;

constexpr std::string_view kContext = "read PROXY protocol header";

// A failed read, with what it counts as: no whole header arrived, or what came does
// not begin like one (missing); a header of an address family the relay does not
// serve; a broken header.
struct ReadFailure {
  Error error;
  ProxyHeaderOutcome outcome;
};

// The parse error is classified by comparing its message text to the parser's constants. A bad
// signature means the client sent no header at all, and anything else unrecognised counts as
// Invalid.
ProxyHeaderOutcome outcome_of_parse_error(const Error& error) {
  if (error.message() == minecraft::kProxyBadSignature) return ProxyHeaderOutcome::Missing;
  if (error.message() == minecraft::kProxyV2UnsupportedFamily) return ProxyHeaderOutcome::UnsupportedFamily;
  return ProxyHeaderOutcome::Invalid;
}

// Reads no further than the parser says can still belong to the header (for a version
// 2 header, never past it), so the socket keeps the client's bytes for the reader.
awaitable<Result<ReceivedProxyHeader, ReadFailure>> read_header(tcp::socket& client) {
  std::vector<std::uint8_t> received;
  for (;;) {
    // The whole buffer is handed to the parser on each round, so it sees every byte read so far
    // and not just the latest chunk.
    minecraft::ProxyParse step = minecraft::parse_proxy_header(received);
    if (step.state == minecraft::ProxyParse::State::Done) {
      ReceivedProxyHeader out{step.header, {}};
      // Bytes past header.size already belong to the client's own stream, so they are handed on
      // rather than dropped.
      out.after.assign(received.begin() + static_cast<std::ptrdiff_t>(step.header.size), received.end());
      co_return out;
    }
    if (step.state == minecraft::ProxyParse::State::Error) {
      const ProxyHeaderOutcome outcome = outcome_of_parse_error(step.error);
      co_return ReadFailure{std::move(step.error), outcome};
    }
    const std::size_t had = received.size();
    // The buffer grows by need_at_most before the read and is cut back to had + n after it. For
    // example, with had 10 and need_at_most 6 the buffer is sized 16, and a 4-byte read trims it
    // to 14, so the parser never sees unread zero bytes.
    received.resize(had + step.need_at_most);
    auto [ec, n] = co_await client.async_read_some(asio::buffer(received.data() + had, step.need_at_most),
                                                   asio::as_tuple(asio::use_awaitable));
    received.resize(had + n);
    // No whole header arrived: the stream ended, failed or (in the caller) stalled.
    if (ec == asio::error::eof || (!ec && n == 0)) {
      co_return ReadFailure{Error("early eof", make_error_code(IoKind::UnexpectedEof)), ProxyHeaderOutcome::Missing};
    }
    if (ec) co_return ReadFailure{Error::from_code(ec), ProxyHeaderOutcome::Missing};
  }
}

}  // namespace

minecraft::IpEndpoint to_ip_endpoint(const tcp::endpoint& endpoint) {
  minecraft::IpEndpoint out;
  out.port = endpoint.port();
  const asio::ip::address address = endpoint.address();
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    out.address = minecraft::IpAddress::v4(bytes);
  } else {
    const auto bytes = address.to_v6().to_bytes();
    out.address = minecraft::IpAddress::v6(bytes).unmapped();
  }
  return out;
}

tcp::endpoint to_tcp_endpoint(const minecraft::IpEndpoint& endpoint) {
  const std::span<const std::uint8_t> bytes = endpoint.address.bytes();
  // Any family other than V4 is read as a 16-byte IPv6 address.
  if (endpoint.address.family() == minecraft::IpAddress::Family::V4) {
    asio::ip::address_v4::bytes_type v4{};
    std::memcpy(v4.data(), bytes.data(), v4.size());
    return {asio::ip::address_v4(v4), endpoint.port};
  }
  asio::ip::address_v6::bytes_type v6{};
  std::memcpy(v6.data(), bytes.data(), v6.size());
  return {asio::ip::address_v6(v6), endpoint.port};
}

awaitable<Result<ReceivedProxyHeader>> read_proxy_header(tcp::socket& client, std::uint64_t limit_ms) {
  auto& outcomes = metrics::metrics().proxy_headers;
  // The outer result is empty when the time limit expires; the inner one carries read_header's
  // success or ReadFailure. A timeout is counted as Missing.
  auto read = co_await runtime::socket_within(client, runtime::time_limit(limit_ms), read_header(client));
  if (!read) {
    outcomes[ProxyHeaderOutcome::Missing].inc();
    co_return runtime::timed_out(std::string(kContext) + " timed out after " + std::to_string(limit_ms) + "ms");
  }
  if (!*read) {
    outcomes[read->error().outcome].inc();
    co_return std::move(*read).error().error.context(std::string(kContext));
  }
  const minecraft::ProxyHeader& header = (*read)->header;
  // Only a PROXY command that carries addresses counts as Accepted; a LOCAL command, or a header
  // without addresses, counts as Local.
  const bool proxied = header.command == minecraft::ProxyCommand::Proxy && header.has_addresses;
  outcomes[proxied ? ProxyHeaderOutcome::Accepted : ProxyHeaderOutcome::Local].inc();
  co_return std::move(**read);
}

std::vector<std::uint8_t> upstream_proxy_header(config::ProxyProtocolVersion version, const ClientAddresses& client,
                                                const tcp::socket& client_socket) {
  // With no known peer there is no source to report, so the function sends a version 2 LOCAL
  // header or the version 1 UNKNOWN line.
  if (!client.peer) {
    if (version == config::ProxyProtocolVersion::V2) return minecraft::encode_proxy_header_v2_local();
    constexpr std::string_view kUnknown = "PROXY UNKNOWN\r\n";
    return {kUnknown.begin(), kUnknown.end()};
  }
  const minecraft::IpEndpoint source = to_ip_endpoint(*client.peer);
  minecraft::IpEndpoint destination;
  // A recorded local address is preferred; the socket's own local endpoint is used only when none
  // was recorded.
  if (client.local) {
    destination = to_ip_endpoint(*client.local);
  } else {
    boost::system::error_code ec;
    const tcp::endpoint local = client_socket.local_endpoint(ec);
    if (!ec) {
      destination = to_ip_endpoint(local);
    } else if (source.address.family() == minecraft::IpAddress::Family::V6) {
      destination.address = minecraft::IpAddress::v6(std::array<std::uint8_t, 16>{});  // [::]:0
    }
  }
  if (version == config::ProxyProtocolVersion::V2) return minecraft::encode_proxy_header_v2(source, destination);
  const std::string line = minecraft::encode_proxy_header_v1(source, destination);
  return {line.begin(), line.end()};
}

}  // namespace korvu::inbound
