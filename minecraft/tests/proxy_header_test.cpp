/*
 * Checks parsing and encoding of PROXY protocol headers in both the text version 1 and the binary
 * version 2 forms, along with the IpAddress text parser. One table of cases drives two tests. The
 * first parses each full input and compares the state, size, command and endpoints. The second
 * replays every truncated prefix to show the parser only asks for more or fails early with the
 * same error, and never finishes too soon. Further tests cover the caller-supplied version 2 size
 * limit and show that each encoder's output parses back to the given endpoints.
 */
#include "korvu/minecraft/proxy_header.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvu::minecraft {
namespace {

using Bytes = std::vector<std::uint8_t>;
using State = ProxyParse::State;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Writes the 12-byte version 2 signature, the version/command byte, the family/protocol byte and
// the 16-bit big-endian length, then rest unchanged. The length is not computed from rest, so a
// case can make the two disagree on purpose.
Bytes v2(std::uint8_t version_command, std::uint8_t family, std::uint16_t length, const Bytes& rest) {
  Bytes out = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A,
               version_command, family, static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length & 0xFF)};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kIpv4Block = {192, 0, 2, 1, 198, 51, 100, 7, 0xDC, 0x04, 0x63, 0xDD};  // ports 56324, 25565
// Each TLV is a type byte and a two-byte length: type 0x01 with length 2 and value h2, then type
// 0x04 with length 0, eight bytes in all.
const Bytes kTlvs = {0x01, 0x00, 0x02, 'h', '2', 0x04, 0x00, 0x00};                 // ALPN, NOOP
// Two 16-byte addresses followed by ports 0x0001 = 1 and 0xFFFF = 65535, 36 bytes in all, the
// length the IPv6 case announces.
const Bytes kIpv6Block = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,
                          0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02,
                          0x00, 0x01, 0xFF, 0xFF};

// The parse result is dereferenced unchecked, so every literal passed here must be a valid
// address.
IpEndpoint ep(std::string_view address, std::uint16_t port) { return {*IpAddress::parse(address), port}; }

// Fields after state have defaults, so error cases list only the message and cases without
// addresses omit the endpoints; command defaults to Proxy.
struct Case {
  const char* name;
  Bytes input;  // may continue past the header with the client's own bytes
  State state;
  std::size_t size = 0;  // Done: header size
  std::optional<IpEndpoint> source = std::nullopt;
  std::optional<IpEndpoint> destination = std::nullopt;
  ProxyCommand command = ProxyCommand::Proxy;
  std::string_view error = {};
};

std::vector<Case> cases() {
  const std::string tcp4 = "PROXY TCP4 192.0.2.1 198.51.100.7 56324 25565\r\n";
  // The longest v1 line, 14 + 39 + 1 + 39 + 14 = 107 bytes, is accepted, while 14 + 92 + 2 = 108
  // is too long. A v2 size is the 16 fixed bytes plus the announced length, e.g. 16 + 20 for the
  // IPv4 block with TLVs. Client bytes after a header, such as the trailing 0x10, are not counted.
  // LOCAL accepts any family and skips its address block.
  return {
      // Version 1.
      {"v1 TCP4, client bytes after it", text_bytes(tcp4 + "\x10\x00"), State::Done, tcp4.size(),
       ep("192.0.2.1", 56324), ep("198.51.100.7", 25565)},
      {"v1 TCP6", text_bytes("PROXY TCP6 2001:db8::1 2001:DB8::2 1 65535\r\n"), State::Done, 44,
       ep("2001:db8::1", 1), ep("2001:db8::2", 65535)},
      {"v1 port 0", text_bytes("PROXY TCP4 1.2.3.4 5.6.7.8 0 0\r\n"), State::Done, 32, ep("1.2.3.4", 0),
       ep("5.6.7.8", 0)},
      {"v1 UNKNOWN short", text_bytes("PROXY UNKNOWN\r\n"), State::Done, 15},
      {"v1 UNKNOWN with ignored rest", text_bytes("PROXY UNKNOWN ffff:: ffff:: 1 2\r\n"), State::Done, 33},
      {"v1 longest line", text_bytes("PROXY UNKNOWN " + std::string(39, 'f') + " " + std::string(39, 'f') +
                                     " 65535 65535\r\n"),
       State::Done, 107},
      {"v1 double space", text_bytes("PROXY TCP4  192.0.2.1 198.51.100.7 1 2\r\n"), State::Error, 0, {}, {}, {},
       kProxyV1Invalid},
      {"v1 space before CRLF", text_bytes("PROXY TCP4 192.0.2.1 198.51.100.7 1 2 \r\n"), State::Error, 0, {}, {},
       {}, kProxyV1Invalid},
      {"v1 missing port", text_bytes("PROXY TCP4 192.0.2.1 198.51.100.7 1\r\n"), State::Error, 0, {}, {}, {},
       kProxyV1Invalid},
      {"v1 extra field", text_bytes("PROXY TCP4 192.0.2.1 198.51.100.7 1 2 3\r\n"), State::Error, 0, {}, {}, {},
       kProxyV1Invalid},
      {"v1 octal-looking octet", text_bytes("PROXY TCP4 192.0.2.01 198.51.100.7 1 2\r\n"), State::Error, 0, {},
       {}, {}, kProxyV1Invalid},
      {"v1 octet above 255", text_bytes("PROXY TCP4 192.0.2.256 198.51.100.7 1 2\r\n"), State::Error, 0, {}, {},
       {}, kProxyV1Invalid},
      {"v1 port leading zero", text_bytes("PROXY TCP4 192.0.2.1 198.51.100.7 080 2\r\n"), State::Error, 0, {},
       {}, {}, kProxyV1Invalid},
      {"v1 port above 65535", text_bytes("PROXY TCP4 192.0.2.1 198.51.100.7 65536 2\r\n"), State::Error, 0, {},
       {}, {}, kProxyV1Invalid},
      {"v1 signed port", text_bytes("PROXY TCP4 192.0.2.1 198.51.100.7 +80 2\r\n"), State::Error, 0, {}, {}, {},
       kProxyV1Invalid},
      {"v1 TCP4 with IPv6 addresses", text_bytes("PROXY TCP4 2001:db8::1 2001:db8::2 1 2\r\n"), State::Error, 0,
       {}, {}, {}, kProxyV1Invalid},
      {"v1 TCP6 with IPv4 addresses", text_bytes("PROXY TCP6 192.0.2.1 198.51.100.7 1 2\r\n"), State::Error, 0,
       {}, {}, {}, kProxyV1Invalid},
      {"v1 unknown family", text_bytes("PROXY UDP4 192.0.2.1 198.51.100.7 1 2\r\n"), State::Error, 0, {}, {}, {},
       kProxyV1Invalid},
      {"v1 LF without CR", text_bytes("PROXY TCP4 192.0.2.1 198.51.100.7 1 2\n"), State::Error, 0, {}, {}, {},
       kProxyV1Invalid},
      {"v1 CR without LF", text_bytes("PROXY TCP4 192.0.2.1 198.51.100.7 1 2\rX"), State::Error, 0, {}, {}, {},
       kProxyV1Invalid},
      {"v1 no CRLF in 107 bytes", text_bytes("PROXY UNKNOWN " + std::string(120, 'f')), State::Error, 0, {}, {},
       {}, kProxyV1TooLong},
      {"v1 CRLF one byte too late", text_bytes("PROXY UNKNOWN " + std::string(92, 'f') + "\r\n"), State::Error,
       0, {}, {}, {}, kProxyV1TooLong},
      {"v1 lower case", text_bytes("proxy TCP4 192.0.2.1 198.51.100.7 1 2\r\n"), State::Error, 0, {}, {}, {},
       kProxyBadSignature},
      // Version 2.
      {"v2 TCP over IPv4 with TLVs skipped", concat(v2(0x21, 0x11, 12 + 8, concat(kIpv4Block, kTlvs)), {0x10}),
       State::Done, 16 + 20, ep("192.0.2.1", 56324), ep("198.51.100.7", 25565)},
      {"v2 TCP over IPv6", v2(0x21, 0x21, 36, kIpv6Block), State::Done, 52, ep("2001:db8::1", 1),
       ep("2001:db8::2", 65535)},
      {"v2 LOCAL with an address block", v2(0x20, 0x11, 12, kIpv4Block), State::Done, 28, {}, {},
       ProxyCommand::Local},
      {"v2 LOCAL empty", v2(0x20, 0x00, 0, {}), State::Done, 16, {}, {}, ProxyCommand::Local},
      {"v2 LOCAL ignores the family", v2(0x20, 0x31, 0, {}), State::Done, 16, {}, {}, ProxyCommand::Local},
      {"v2 PROXY UNSPEC", v2(0x21, 0x00, 0, {}), State::Done, 16},
      {"v2 version 1", v2(0x11, 0x11, 12, kIpv4Block), State::Error, 0, {}, {}, {},
       kProxyBadVersion},
      {"v2 version 3", v2(0x31, 0x11, 12, kIpv4Block), State::Error, 0, {}, {}, {},
       kProxyBadVersion},
      {"v2 command 2", v2(0x22, 0x11, 12, kIpv4Block), State::Error, 0, {}, {}, {},
       kProxyV2BadCommand},
      {"v2 UDP over IPv4", v2(0x21, 0x12, 12, kIpv4Block), State::Error, 0, {}, {}, {},
       kProxyV2UnsupportedFamily},
      {"v2 UNIX stream", v2(0x21, 0x31, 216, Bytes(216, 0)), State::Error, 0, {}, {}, {},
       kProxyV2UnsupportedFamily},
      {"v2 unassigned family", v2(0x21, 0x41, 12, kIpv4Block), State::Error, 0, {}, {}, {},
       kProxyV2UnsupportedFamily},
      {"v2 IPv4 block short", v2(0x21, 0x11, 8, Bytes(kIpv4Block.begin(), kIpv4Block.begin() + 8)),
       State::Error, 0, {}, {}, {}, kProxyV2ShortAddresses},
      {"v2 IPv6 length of an IPv4 block", v2(0x21, 0x21, 12, kIpv4Block), State::Error, 0, {}, {}, {},
       kProxyV2ShortAddresses},
      {"v2 announced 65535 bytes", v2(0x21, 0x11, 0xFFFF, kIpv4Block), State::Error, 0, {}, {}, {},
       kProxyV2TooLong},
      // Neither.
      {"Minecraft handshake", {0x10, 0x00, 0xFB, 0x05}, State::Error, 0, {}, {}, {},
       kProxyBadSignature},
      {"legacy ping", {0xFE, 0x01}, State::Error, 0, {}, {}, {}, kProxyBadSignature},
      {"v2 signature broken at its last byte",
       {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0B, 0x21, 0x11, 0, 12},
       State::Error, 0, {}, {}, {}, kProxyBadSignature},
  };
}

TEST(ProxyHeader, ParsesTheTableOfCases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // No limit is passed, so the parser's default version 2 maximum applies.
    const ProxyParse parse = parse_proxy_header(c.input);
    ASSERT_EQ(parse.state, c.state) << parse.error.message();
    if (c.state == State::Error) {
      EXPECT_EQ(parse.error.message(), c.error);
      continue;
    }
    const ProxyHeader& h = parse.header;
    EXPECT_EQ(h.size, c.size);
    // Only version 1 headers start with the letter P, so the expected version is read from the
    // first input byte.
    EXPECT_EQ(h.version, c.input[0] == 'P' ? 1 : 2);
    EXPECT_EQ(h.command, c.command);
    // has_addresses must be false exactly when a case lists no source, which covers UNKNOWN, LOCAL
    // and UNSPEC results.
    EXPECT_EQ(h.has_addresses, c.source.has_value());
    if (c.source) {
      EXPECT_EQ(h.source, *c.source);
      EXPECT_EQ(h.destination, *c.destination);
    }
  }
}

// Every prefix of every case is either "need more", never past the end of the header
// for version 2, or already the case's own error (an early refusal): never a
// different answer, and never done before the whole header is there.
TEST(ProxyHeader, EveryTruncationAsksForMoreWithinTheHeader) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Done cases try only prefixes shorter than the header, and error cases try every prefix of
    // the input.
    const std::size_t end = c.state == State::Done ? c.size : c.input.size();
    for (std::size_t n = 0; n < end; ++n) {
      SCOPED_TRACE(n);
      const ProxyParse parse = parse_proxy_header(std::span(c.input).first(n));
      if (parse.state == State::Error) {
        ASSERT_EQ(c.state, State::Error);
        ASSERT_EQ(parse.error.message(), c.error);
        continue;
      }
      ASSERT_EQ(parse.state, State::NeedMore);
      ASSERT_GT(parse.need_at_most, 0u);
      // For version 2, need_at_most must never reach past the header end, so a reader that follows
      // it never pulls in client bytes. Version 1 is exempt because its length is only known once
      // the CRLF is seen.
      if (c.state == State::Done && c.input[0] != 'P') {
        ASSERT_LE(n + parse.need_at_most, c.size);
      }
      // Whatever the version, no request may reach beyond the larger of the two maximum header
      // sizes.
      ASSERT_LE(n + parse.need_at_most, std::max(kProxyV1MaxSize, kProxyV2DefaultMaxSize));
    }
  }
}

TEST(ProxyHeader, VersionTwoSizeBoundIsTheCallers) {
  Bytes tlv(100, 0);
  // The header is 16 + 112 = 128 bytes. A limit of exactly 128 accepts it, while a limit of 127 is
  // refused from the first 16 bytes alone, as soon as the announced length is known.
  const Bytes header = v2(0x21, 0x11, 12 + 100, concat(kIpv4Block, tlv));
  EXPECT_EQ(parse_proxy_header(header, 16 + 112).state, State::Done);
  const ProxyParse refused = parse_proxy_header(std::span(header).first(16), 16 + 111);
  ASSERT_EQ(refused.state, State::Error);
  EXPECT_EQ(refused.error.message(), kProxyV2TooLong);
}

// The v2 expectation comes from the test's own builder, so the encoder must match that layout byte
// for byte; LOCAL is sent with family 0 and no address block.
TEST(ProxyHeader, EncodesVersionTwoByteForByte) {
  const Bytes expected = v2(0x21, 0x11, 12, kIpv4Block);
  EXPECT_EQ(encode_proxy_header_v2(ep("192.0.2.1", 56324), ep("198.51.100.7", 25565)), expected);
  EXPECT_EQ(encode_proxy_header_v2_local(), v2(0x20, 0x00, 0, {}));
  EXPECT_EQ(encode_proxy_header_v1(ep("192.0.2.1", 56324), ep("198.51.100.7", 25565)),
            "PROXY TCP4 192.0.2.1 198.51.100.7 56324 25565\r\n");
}

TEST(ProxyHeader, EncodedHeadersParseBackToTheirEndpoints) {
  struct RoundTrip {
    IpEndpoint source, destination;
    IpEndpoint expected_source, expected_destination;
  };
  const RoundTrip trips[] = {
      {ep("10.1.2.3", 40000), ep("127.0.0.1", 25565), ep("10.1.2.3", 40000), ep("127.0.0.1", 25565)},
      {ep("2001:db8::7", 1), ep("::1", 65535), ep("2001:db8::7", 1), ep("::1", 65535)},
      // Mixed families travel as IPv6, the IPv4 side mapped.
      {ep("10.1.2.3", 5), ep("::1", 6), ep("::ffff:10.1.2.3", 5), ep("::1", 6)},
  };
  for (const RoundTrip& t : trips) {
    SCOPED_TRACE(t.source.address.to_string());
    const Bytes encoded2 = encode_proxy_header_v2(t.source, t.destination);
    const std::string encoded1 = encode_proxy_header_v1(t.source, t.destination);
    // Each pair is encoded in both versions and parsed back. The parsed size must equal the whole
    // encoding, so neither encoder writes bytes beyond the header.
    for (const Bytes& encoded : {encoded2, text_bytes(encoded1)}) {
      const ProxyParse parse = parse_proxy_header(encoded);
      ASSERT_EQ(parse.state, State::Done) << parse.error.message();
      EXPECT_EQ(parse.header.size, encoded.size());
      EXPECT_EQ(parse.header.source, t.expected_source);
      EXPECT_EQ(parse.header.destination, t.expected_destination);
    }
  }
}

TEST(IpAddress, ParsesStrictTextAndUnmapsIpv4MappedAddresses) {
  // Valid text is exactly four decimal octets with no leading zeros or signs. Surrounding spaces,
  // zone indexes, brackets and prefix lengths are all refused. Only one :: group is allowed.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.04", "1.2.3.-1", "1..2.3", "1.2.3.4 ", " 1.2.3.4",
                          "2001:db8::1%eth0", "[::1]", "2001:db8:::1", "1.2.3.4/8"}) {
    EXPECT_FALSE(IpAddress::parse(bad).has_value()) << bad;
  }
  // An IPv4-mapped address parses as V6; unmapped() and mapped() convert between it and the plain
  // IPv4 form.
  const auto mapped = IpAddress::parse("::ffff:192.0.2.1");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->family(), IpAddress::Family::V6);
  EXPECT_EQ(mapped->unmapped(), *IpAddress::parse("192.0.2.1"));
  EXPECT_EQ(IpAddress::parse("192.0.2.1")->mapped(), *mapped);
  // unmapped() leaves other IPv6 addresses as they are, and to_string prints the lower-case
  // compressed form.
  EXPECT_EQ(IpAddress::parse("::1")->unmapped().to_string(), "::1");
  EXPECT_EQ(IpAddress::parse("2001:DB8:0:0::1")->to_string(), "2001:db8::1");
}

}  // namespace
}  // namespace korvu::minecraft
