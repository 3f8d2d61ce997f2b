#pragma once
// The PROXY protocol header that a trusted front (a load balancer or a scrubbing
// service) puts before the client's first byte: version 1 (one line of text) or
// version 2 (binary), told apart by their signatures. Pure byte parsing and encoding;
// the caller reads the socket, and only for peers it trusts (a header from anyone
// else is just a malformed first frame).
//
// Parsing is incremental: parse_proxy_header() is called on every byte received so
// far, from the first, and answers "need more", "done" or an error. Safe from any
// thread; no allocation beyond the result.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvu/minecraft/ip_address.hpp"
#include "korvu/result.hpp"

namespace korvu::minecraft {

// The longest version 1 line, CRLF included ("PROXY UNKNOWN" with two full IPv6
// addresses and two five-digit ports).
inline constexpr std::size_t kProxyV1MaxSize = 107;
// The fixed part of a version 2 header: signature, version/command, family, length.
inline constexpr std::size_t kProxyV2FixedSize = 16;
// The default bound on a whole version 2 header. The format allows 16 + 65535 bytes;
// real fronts send the addresses plus a few short TLVs (well under 1 KiB), and a
// connection must not make the relay buffer 64 KiB before it has said anything.
inline constexpr std::size_t kProxyV2DefaultMaxSize = 4096;

enum class ProxyCommand : std::uint8_t {
  Local,  // v2 LOCAL (a health check by the front itself): keep the socket's addresses
  Proxy,  // relayed on behalf of a client
};

struct ProxyHeader {
  int version = 0;  // 1 or 2
  ProxyCommand command = ProxyCommand::Proxy;
  // False for LOCAL, a v1 "UNKNOWN" line and a v2 PROXY with the UNSPEC family: the
  // front gives no address and the socket's own addresses stand.
  bool has_addresses = false;
  IpEndpoint source;       // the client, when has_addresses
  IpEndpoint destination;  // the address the client connected to, when has_addresses
  std::size_t size = 0;    // bytes of the header on the wire; what follows is the client's
};

// One step of the parse.
struct ProxyParse {
  enum class State : std::uint8_t { NeedMore, Done, Error };

  State state = State::NeedMore;
  // NeedMore: the most bytes that can still belong to the header. For version 2 (and
  // before the version is known) reading this many never reads past the header; a
  // version 1 line ends at its CRLF, so a read of this many may take bytes of the
  // client's stream too, which the caller keeps (ProxyHeader::size tells where
  // they start) and seeds into the packet reader.
  std::size_t need_at_most = 0;
  ProxyHeader header;  // Done
  Error error;         // Error: a fixed text, see parse_proxy_header
};

// The parser's errors (the message of ProxyParse::error); the connection is to be
// closed on any of them.
inline constexpr std::string_view kProxyBadSignature = "invalid PROXY protocol signature";  // neither header
inline constexpr std::string_view kProxyV1TooLong = "PROXY protocol v1 header too long";    // no CRLF in 107 bytes
// A line that does not match the grammar exactly (single spaces, no leading zeros,
// family and address types agreeing, CRLF).
inline constexpr std::string_view kProxyV1Invalid = "invalid PROXY protocol v1 header";
inline constexpr std::string_view kProxyBadVersion = "unsupported PROXY protocol version";     // v2 nibble not 2
inline constexpr std::string_view kProxyV2BadCommand = "invalid PROXY protocol v2 command";    // not LOCAL, PROXY
// UNIX, UDP or an unassigned family/protocol.
inline constexpr std::string_view kProxyV2UnsupportedFamily = "unsupported PROXY protocol v2 address family";
inline constexpr std::string_view kProxyV2ShortAddresses = "PROXY protocol v2 address block too short";
inline constexpr std::string_view kProxyV2TooLong = "PROXY protocol v2 header too long";  // above max_v2_size

// Parses the bytes received so far. `max_v2_size` bounds a whole version 2 header.
// TLVs after the addresses are skipped unread.
ProxyParse parse_proxy_header(std::span<const std::uint8_t> received,
                              std::size_t max_v2_size = kProxyV2DefaultMaxSize);

// The header a relay sends to an upstream for a client. Source and destination of
// different families are both sent as IPv6 (the IPv4 one mapped). Version 2 carries
// no TLV.
std::vector<std::uint8_t> encode_proxy_header_v2(const IpEndpoint& source, const IpEndpoint& destination);
std::string encode_proxy_header_v1(const IpEndpoint& source, const IpEndpoint& destination);
// A version 2 LOCAL header (no addresses).
std::vector<std::uint8_t> encode_proxy_header_v2_local();

}  // namespace korvu::minecraft
