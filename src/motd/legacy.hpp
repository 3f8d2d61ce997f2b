#pragma once
// The legacy ping responder: answers clients of old protocol versions, whose
// server-list ping starts with the byte 0xFE, with one unframed reply:
//   0xFF, a big-endian u16 count of UTF-16 code units, the text in UTF-16BE.
// The text is the status JSON's description flattened to plain text. Nothing after
// the 0xFE byte is read from the client.
//
// Runs in the connection's coroutine, on its strand. In upstream mode it opens its
// own short connection to `motd.upstream_addr`, closed before it returns.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvu/live_config.hpp"
#include "korvu/log.hpp"
#include "korvu/minecraft/wire.hpp"
#include "korvu/result.hpp"

namespace vardel_korvu::motd {

// The protocol version of the handshake sent upstream for a legacy client.
inline constexpr std::int32_t kLegacyProtocolVersion = 763;
// Largest status response (wire size) accepted from the upstream on the legacy path.
inline constexpr std::size_t kLegacyUpstreamStatusLimit = 65536;
// The most UTF-16 code units the reply's length field can count.
inline constexpr std::size_t kMaxLegacyUnits = 65535;

// The server address and port of the handshake sent upstream, derived from the text
// of `motd.upstream_addr`: "[v6]:port" gives the part inside the brackets, otherwise
// the text before the last ":" (the whole text when there is none). The port is the
// text after the separator when it is a decimal u16, else 25565. Fails with
// "invalid IPv6 address" for a "[" without "]".
struct LegacyTarget {
  std::string host;
  std::uint16_t port = 25565;
};
korvu::Result<LegacyTarget> legacy_target(std::string_view upstream_addr);

// UTF-8 to UTF-16 code units; each byte of an invalid sequence becomes U+FFFD.
std::u16string to_utf16(std::string_view text);

// The reply bytes for `text`. A text of more than kMaxLegacyUnits code units is cut
// to at most that many, never between the two halves of a surrogate pair, so the
// length field always matches the units written.
std::vector<std::uint8_t> encode_legacy_reply(std::string_view text);

// Answers a legacy ping (the 0xFE byte is already consumed): builds the status JSON
// from the template (local mode, with `online_count`) or from the upstream (upstream
// mode), patches it as the status service does (client protocol 763, no favicon
// input), and writes the reply in full.
//
// In upstream mode the text of `motd.upstream_addr` is resolved as it is, so it must
// carry a port; `upstream_preamble` (the client's PROXY header, or nothing) goes first. Errors leave the client without a reply: "invalid socket address"
// and "invalid port value" for a text without a valid port, name resolution and
// connect errors (the last address's), "invalid IPv6 address", "upstream status connection timed out"
// and "upstream status response timed out" (both bounded by
// `motd.upstream_ping_timeout_ms`), the reader's and decoder's errors, write errors.
boost::asio::awaitable<korvu::Result<void>> serve_legacy_ping(const korvu::log::Span& span,
                                                              boost::asio::ip::tcp::socket& client,
                                                              korvu::ConfigSnapshot config,
                                                              std::int32_t online_count,
                                                              korvu::minecraft::ByteSpan upstream_preamble = {});

}  // namespace vardel_korvu::motd
