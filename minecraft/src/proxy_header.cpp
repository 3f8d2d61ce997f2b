/*
 * Recognises and parses a PROXY protocol header at the start of a connection, in text version 1 or
 * binary version 2, and writes headers of either version. parse_proxy_header picks a version from
 * the first bytes. It returns a need-more result with an upper bound, an error, or a finished
 * header whose size tells the caller how many bytes to skip. The encoders build a header from
 * source and destination endpoints, mapping both to IPv6 when their families differ.
 */
#include "korvu/minecraft/proxy_header.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace korvu::minecraft {
namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// The shortest header of either version: "PROXY UNKNOWN\r\n".
constexpr std::size_t kMinHeaderSize = 15;

constexpr std::uint8_t kV2Version = 0x20;
constexpr std::uint8_t kV2Local = 0x00;
constexpr std::uint8_t kV2Proxy = 0x01;
constexpr std::uint8_t kV2Unspec = 0x00;
constexpr std::uint8_t kV2TcpOverIpv4 = 0x11;
constexpr std::uint8_t kV2TcpOverIpv6 = 0x21;
// Two addresses then two ports: 12 bytes for IPv4, 36 for IPv6, the least the v2 length field must
// cover.
constexpr std::size_t kV2Ipv4Block = 2 * 4 + 2 * 2;
constexpr std::size_t kV2Ipv6Block = 2 * 16 + 2 * 2;

// Signals that more input is required; need_at_most is an upper bound on how many more bytes the
// header can still take.
ProxyParse need(std::size_t at_most) {
  ProxyParse p;
  p.state = ProxyParse::State::NeedMore;
  p.need_at_most = at_most;
  return p;
}

ProxyParse fail(std::string_view message) {
  ProxyParse p;
  p.state = ProxyParse::State::Error;
  p.error = Error(std::string(message));
  return p;
}

ProxyParse done(ProxyHeader header) {
  ProxyParse p;
  p.state = ProxyParse::State::Done;
  p.header = header;
  return p;
}

// Compares only the overlap, so a span shorter than the signature matches when it is a prefix of
// it.
bool starts_with_prefix_of(std::span<const std::uint8_t> received, std::span<const std::uint8_t> signature) {
  const std::size_t n = std::min(received.size(), signature.size());
  return std::equal(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(n), signature.begin());
}

// A decimal port 0-65535 without leading zeros.
bool parse_port(std::string_view text, std::uint16_t& out) {
  // At most five digits without a leading zero, then range-checked: "65535" passes, "65536" and
  // "080" fail.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  out = static_cast<std::uint16_t>(value);
  return true;
}

// Splits on single spaces into exactly N fields; an empty field (two spaces, or one
// at an end) fails.
template <std::size_t N>
bool split_fields(std::string_view text, std::array<std::string_view, N>& fields) {
  // For N = 5, "TCP4 a b 1 2" gives five fields; a double space fails on the empty field, and a
  // sixth field fails as soon as it appears.
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = text.find(' ', start);
    const std::string_view field =
        text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (field.empty() || count == N) return false;
    fields[count++] = field;
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return count == N;
}

ProxyParse parse_v1(std::span<const std::uint8_t> received) {
  // Only the first kProxyV1MaxSize bytes are searched for CR, and an LF seen before any CR fails
  // at once.
  const std::size_t scan = std::min(received.size(), kProxyV1MaxSize);
  std::size_t cr = scan;
  for (std::size_t i = 0; i < scan; ++i) {
    if (received[i] == '\n') return fail(kProxyV1Invalid);  // LF without CR
    if (received[i] == '\r') {
      cr = i;
      break;
    }
  }
  if (cr == scan) {
    if (received.size() >= kProxyV1MaxSize) return fail(kProxyV1TooLong);
    return need(kProxyV1MaxSize - received.size());
  }
  // A CR found too late for its LF to fit within kProxyV1MaxSize also fails as too long.
  if (cr + 2 > kProxyV1MaxSize) return fail(kProxyV1TooLong);
  // The CR is the last byte received, so one more byte decides whether the line ends properly.
  if (cr + 1 == received.size()) return need(1);
  if (received[cr + 1] != '\n') return fail(kProxyV1Invalid);  // CR without LF

  ProxyHeader header;
  header.version = 1;
  header.command = ProxyCommand::Proxy;
  header.size = cr + 2;
  std::string_view line(reinterpret_cast<const char*>(received.data()), cr);
  // The line still starts with "PROXY ", which the caller has matched, so this strips it.
  line.remove_prefix(kV1Prefix.size());

  // The sender may omit or fill the rest of an UNKNOWN line; it is ignored.
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return done(header);

  // Five fields: protocol, source address, destination address, source port, destination port.
  std::array<std::string_view, 5> fields;
  if (!split_fields(line, fields)) return fail(kProxyV1Invalid);
  IpAddress::Family family;
  if (fields[0] == "TCP4") {
    family = IpAddress::Family::V4;
  } else if (fields[0] == "TCP6") {
    family = IpAddress::Family::V6;
  } else {
    return fail(kProxyV1Invalid);
  }
  const auto source = IpAddress::parse(fields[1]);
  const auto destination = IpAddress::parse(fields[2]);
  // Both addresses must parse and match the declared family, so a TCP4 line carrying an IPv6
  // address fails the family check.
  if (!source || !destination || source->family() != family || destination->family() != family ||
      !parse_port(fields[3], header.source.port) || !parse_port(fields[4], header.destination.port)) {
    return fail(kProxyV1Invalid);
  }
  header.has_addresses = true;
  header.source.address = *source;
  header.destination.address = *destination;
  return done(header);
}

// Big-endian: bytes 0x01 0xBB read as 443.
std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

ProxyParse parse_v2(std::span<const std::uint8_t> received, std::size_t max_size) {
  // Byte 12 holds version and command, byte 13 the family, bytes 14 and 15 the length of what
  // follows, so total is the fixed size plus that length.
  if (received.size() < kProxyV2FixedSize) return need(kProxyV2FixedSize - received.size());
  const std::uint8_t version_command = received[12];
  const std::uint8_t family = received[13];
  const std::size_t total = kProxyV2FixedSize + read_u16(&received[14]);
  if ((version_command & 0xF0) != kV2Version) return fail(kProxyBadVersion);
  const std::uint8_t command = version_command & 0x0F;
  if (command != kV2Local && command != kV2Proxy) return fail(kProxyV2BadCommand);
  // The declared length is checked before more data is awaited, so a huge length fails now instead
  // of making the caller buffer it.
  if (total > max_size) return fail(kProxyV2TooLong);

  // LOCAL ignores the family and whatever address block comes with it.
  std::size_t block = 0;
  if (command == kV2Proxy) {
    if (family == kV2TcpOverIpv4) {
      block = kV2Ipv4Block;
    } else if (family == kV2TcpOverIpv6) {
      block = kV2Ipv6Block;
    } else if (family != kV2Unspec) {
      return fail(kProxyV2UnsupportedFamily);
    }
  }
  // A length too short for the family's address block fails; a longer one is allowed and its extra
  // bytes are skipped through header.size.
  if (total < kProxyV2FixedSize + block) return fail(kProxyV2ShortAddresses);
  if (received.size() < total) return need(total - received.size());

  ProxyHeader header;
  header.version = 2;
  header.command = command == kV2Local ? ProxyCommand::Local : ProxyCommand::Proxy;
  header.size = total;
  const std::uint8_t* a = received.data() + kProxyV2FixedSize;
  if (block == kV2Ipv4Block) {
    header.source.address = IpAddress::v4(std::span<const std::uint8_t, 4>(a, 4));
    header.destination.address = IpAddress::v4(std::span<const std::uint8_t, 4>(a + 4, 4));
    header.source.port = read_u16(a + 8);
    header.destination.port = read_u16(a + 10);
    header.has_addresses = true;
  } else if (block == kV2Ipv6Block) {
    header.source.address = IpAddress::v6(std::span<const std::uint8_t, 16>(a, 16));
    header.destination.address = IpAddress::v6(std::span<const std::uint8_t, 16>(a + 16, 16));
    header.source.port = read_u16(a + 32);
    header.destination.port = read_u16(a + 34);
    header.has_addresses = true;
  }
  return done(header);
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

}  // namespace

// Empty input asks for the shortest possible header; a partial signature match asks for enough
// bytes to finish the fixed part or prefix.
ProxyParse parse_proxy_header(std::span<const std::uint8_t> received, std::size_t max_v2_size) {
  const auto v1_prefix = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kV1Prefix.data()),
                                                       kV1Prefix.size());
  if (received.empty()) return need(kMinHeaderSize);
  if (starts_with_prefix_of(received, kV2Signature)) {
    if (received.size() < kV2Signature.size()) return need(kProxyV2FixedSize - received.size());
    return parse_v2(received, max_v2_size);
  }
  if (starts_with_prefix_of(received, v1_prefix)) {
    if (received.size() < kV1Prefix.size()) return need(kMinHeaderSize - received.size());
    return parse_v1(received);
  }
  // Input that is not a prefix of either signature fails at once, even after a single byte.
  return fail(kProxyBadSignature);
}

std::vector<std::uint8_t> encode_proxy_header_v2(const IpEndpoint& source, const IpEndpoint& destination) {
  IpAddress src = source.address;
  IpAddress dst = destination.address;
  // One header carries one family, so mixed families are both mapped to IPv6; an IPv6 address
  // passes through mapped() unchanged.
  if (src.family() != dst.family()) {
    src = src.mapped();
    dst = dst.mapped();
  }
  const bool v4 = src.family() == IpAddress::Family::V4;
  std::vector<std::uint8_t> out(kV2Signature.begin(), kV2Signature.end());
  out.reserve(kProxyV2FixedSize + kV2Ipv6Block);
  out.push_back(kV2Version | kV2Proxy);
  out.push_back(v4 ? kV2TcpOverIpv4 : kV2TcpOverIpv6);
  // The length counts only the address block that follows, 12 or 36 bytes.
  put_u16(out, static_cast<std::uint16_t>(v4 ? kV2Ipv4Block : kV2Ipv6Block));
  out.insert(out.end(), src.bytes().begin(), src.bytes().end());
  out.insert(out.end(), dst.bytes().begin(), dst.bytes().end());
  put_u16(out, source.port);
  put_u16(out, destination.port);
  return out;
}

// A LOCAL header with unspecified family and zero length: only the fixed part.
std::vector<std::uint8_t> encode_proxy_header_v2_local() {
  std::vector<std::uint8_t> out(kV2Signature.begin(), kV2Signature.end());
  out.push_back(kV2Version | kV2Local);
  out.push_back(kV2Unspec);
  put_u16(out, 0);
  return out;
}

std::string encode_proxy_header_v1(const IpEndpoint& source, const IpEndpoint& destination) {
  IpAddress src = source.address;
  IpAddress dst = destination.address;
  if (src.family() != dst.family()) {
    src = src.mapped();
    dst = dst.mapped();
  }
  std::string out(kV1Prefix);
  out += src.family() == IpAddress::Family::V4 ? "TCP4 " : "TCP6 ";
  out += src.to_string();
  out += ' ';
  out += dst.to_string();
  out += ' ';
  out += std::to_string(source.port);
  out += ' ';
  out += std::to_string(destination.port);
  out += "\r\n";
  return out;
}

}  // namespace korvu::minecraft
