/*
 * Answers a legacy server-list ping on the client socket. serve_legacy_ping takes the status JSON
 * either from the rendered local template or from the upstream, which fetch_upstream_status
 * reaches with a handshake and a status request. It then patches that JSON, turns it into legacy
 * reply text and encodes it as 0xFF, a 16-bit unit count and big-endian UTF-16 units. After the
 * write, finish_reply half-closes the socket and drains whatever the client still sends.
 */
#include "motd/legacy.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvu/minecraft/error.hpp"
#include "korvu/minecraft/packet_io.hpp"
#include "korvu/minecraft/protocol.hpp"
#include "motd/context.hpp"
#include "motd/io.hpp"
#include "motd/status_json.hpp"
#include "motd/upstream.hpp"

namespace vardel_korvu::motd {
namespace {

namespace asio = boost::asio;
namespace mc = korvu::minecraft;
using asio::awaitable;
using asio::ip::tcp;
using korvu::Error;
using korvu::Result;

constexpr std::uint16_t kDefaultPort = 25565;
constexpr char16_t kReplacement = 0xFFFD;
// How long, and how much, the client's leftovers are drained after the reply.
constexpr std::chrono::milliseconds kLegacyDrainTime{1000};
constexpr std::size_t kLegacyDrainBytes = 64 * 1024;

// Anything but a whole decimal 0-65535 gives 25565: "25570" gives 25570, while "", "70000" (out of
// range for uint16), "+5" and "25565x" give the default.
std::uint16_t port_or_default(std::string_view text) {
  std::uint16_t port = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  if (text.empty() || ec != std::errc() || ptr != end) return kDefaultPort;
  return port;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The legacy upstream exchange once connected: handshake and status request in one
// write (after `preamble`, the client's PROXY header when one is sent), then one
// Status Response frame.
awaitable<Result<std::string>> exchange_status(tcp::socket& stream, const LegacyTarget& target,
                                               mc::ByteSpan preamble) {
  mc::Handshake handshake;
  handshake.protocol_version = kLegacyProtocolVersion;
  handshake.server_address = target.host;
  handshake.server_port = target.port;
  handshake.next_state = mc::NextState::Status;
  Result<mc::EncodedPacket, mc::ProtocolError> encoded = mc::encode_handshake(handshake);
  if (!encoded) co_return encoded.error().to_error();
  std::vector<std::uint8_t> request(preamble.begin(), preamble.end());
  request.insert(request.end(), encoded->begin(), encoded->end());
  request.insert(request.end(), mc::kStatusRequestFrame.begin(), mc::kStatusRequestFrame.end());
  if (Result<void> written = co_await io::write_all(stream, asio::buffer(request)); !written) {
    co_return std::move(written).error();
  }
  // Only the first frame is read, bounded by kLegacyUpstreamStatusLimit; a read or decode failure
  // becomes the returned Error.
  mc::PacketReader reader(kUpstreamReadChunk);
  Result<mc::RawPacket, mc::ProtocolError> frame = co_await reader.read_packet(stream, kLegacyUpstreamStatusLimit);
  if (!frame) co_return frame.error().to_error();
  Result<std::string, mc::ProtocolError> json = mc::decode_status_response(*frame);
  if (!json) co_return json.error().to_error();
  co_return std::move(*json);
}

// The upstream is the address text itself, port required; the derived target (with
// its default port) only names the server inside the handshake.
awaitable<Result<tcp::socket>> connect_upstream(std::string upstream_addr) {
  Result<std::vector<tcp::endpoint>> endpoints = co_await io::resolve_address(std::move(upstream_addr));
  if (!endpoints) co_return std::move(endpoints).error();
  co_return co_await io::connect_first(std::move(*endpoints));
}

awaitable<Result<std::string>> fetch_upstream_status(const korvu::config::MotdConfig& motd, mc::ByteSpan preamble) {
  // The same limit applies separately to the connect and to the exchange, so a slow upstream can
  // take up to twice it in total.
  const std::chrono::milliseconds limit = io::time_limit(motd.upstream_ping_timeout_ms);
  auto connected = co_await io::within(limit, connect_upstream(motd.upstream_addr));
  // An empty within result means time ran out; a present one holds the connect's own Result,
  // checked next.
  if (!connected) co_return io::timed_out("upstream status connection timed out");
  if (!*connected) co_return std::move(*connected).error();
  tcp::socket stream = std::move(**connected);

  Result<LegacyTarget> target = legacy_target(motd.upstream_addr);
  if (!target) co_return std::move(target).error();

  auto json = co_await io::within(limit, exchange_status(stream, *target, preamble));
  if (!json) co_return io::timed_out("upstream status response timed out");
  co_return std::move(*json);
}

}  // namespace

Result<LegacyTarget> legacy_target(std::string_view text) {
  LegacyTarget target;
  // "[::1]:25570" gives host "::1" and port 25570, "[::1]" gives port 25565, and a missing "]" is
  // an error.
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Error("invalid IPv6 address");
    target.host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    target.port = rest.starts_with(':') ? port_or_default(rest.substr(1)) : kDefaultPort;
    return target;
  }
  // The last colon splits host from port, so "host:abc" gives host "host" with port 25565; with no
  // colon the port keeps its LegacyTarget value.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    target.host = std::string(text);
    return target;
  }
  target.host = std::string(text.substr(0, colon));
  target.port = port_or_default(text.substr(colon + 1));
  return target;
}

// A malformed sequence yields one U+FFFD and decoding resumes at the next byte, so the overlong
// "C0 80" becomes two U+FFFD, the second for the stray continuation byte.
std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, cp = lead & 0x07, min = 0x10000;
    }
    // The sequence must fit in the remaining text and each later byte must be a continuation; "C3
    // A9" gives 0x03 << 6 | 0x29 = 0xE9.
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (!is_continuation(c)) valid = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong forms (below min), values past U+10FFFF and surrogate values, which UTF-8
    // may not carry.
    if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (!valid) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // U+1F600 minus 0x10000 is 0xF600, giving the pair 0xD83D, 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return out;
}

std::vector<std::uint8_t> encode_legacy_reply(std::string_view text) {
  const std::u16string units = to_utf16(text);
  std::size_t count = units.size();
  // The cap counts UTF-16 units, so characters above U+FFFF take two units each.
  if (count > kMaxLegacyUnits) {
    count = kMaxLegacyUnits;
    // The last unit kept must not be the first half of a pair.
    if (units[count - 1] >= 0xD800 && units[count - 1] <= 0xDBFF) --count;
  }
  std::vector<std::uint8_t> reply;
  reply.reserve(3 + 2 * count);
  // 0xFF, then the unit count high byte first, then each unit high byte first; three units make a
  // 9-byte reply.
  reply.push_back(0xFF);
  reply.push_back(static_cast<std::uint8_t>(count >> 8));
  reply.push_back(static_cast<std::uint8_t>(count & 0xFF));
  for (std::size_t i = 0; i < count; ++i) {
    reply.push_back(static_cast<std::uint8_t>(units[i] >> 8));
    reply.push_back(static_cast<std::uint8_t>(units[i] & 0xFF));
  }
  return reply;
}

namespace {

// Reads and discards what the client sent after 0xFE, up to a bound, until it closes.
awaitable<bool> drain_input(tcp::socket& client) {
  std::array<char, 1024> sink;
  std::size_t drained = 0;
  // Ends at the byte bound, at end of file (n == 0) or on any read error; the time bound comes
  // from the caller.
  while (drained < kLegacyDrainBytes) {
    auto [error, n] = co_await client.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (error || n == 0) break;
    drained += n;
  }
  co_return true;
}

// Real legacy clients send more than the 0xFE byte (FE 01 FA and a plugin message).
// Closing a socket with unread input makes the kernel answer with a reset, which can
// destroy the reply before the client has read it: half-close after the reply, then
// drain the client's leftovers for a short while.
awaitable<void> finish_reply(tcp::socket& client) {
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
  // A failed half-close skips the drain.
  if (ignored) co_return;
  // The within result is not used: running out of time just ends the drain.
  co_await io::within(kLegacyDrainTime, drain_input(client));
}

}  // namespace

awaitable<Result<void>> serve_legacy_ping(const korvu::log::Span& /*span*/, tcp::socket& client,
                                          korvu::ConfigSnapshot config, std::int32_t online_count,
                                          mc::ByteSpan upstream_preamble) {
  const korvu::config::MotdConfig& motd = config->motd;
  // rendered and fetched own the text base_json views (base_json may also view motd.local_json),
  // so they live at function scope until patch_status_json has built patched.
  std::string rendered;
  std::string fetched;
  std::string_view base_json;
  if (motd.mode == korvu::config::MotdMode::Local) {
    const StatusContext context = build_status_context(motd, config->network.relay.mode, online_count);
    base_json = render_template(motd.local_json, context, rendered);
  } else {
    Result<std::string> json = co_await fetch_upstream_status(motd, upstream_preamble);
    if (!json) co_return std::move(json).error();
    fetched = std::move(*json);
    base_json = fetched;
  }

  const std::string patched = patch_status_json(base_json, motd.protocol, kLegacyProtocolVersion, motd.favicon.mode,
                                                std::nullopt, std::nullopt);
  const std::vector<std::uint8_t> reply = encode_legacy_reply(legacy_reply_text(patched));
  Result<void> written = co_await io::write_all(client, asio::buffer(reply));
  // A failed write returns without the half-close and drain; otherwise the successful written
  // result is returned after them.
  if (!written) co_return written;
  co_await finish_reply(client);
  co_return written;
}

}  // namespace vardel_korvu::motd
