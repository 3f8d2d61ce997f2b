/*
 * Tests the three legacy pieces bottom-up: `legacy_target` address parsing, UTF-8 to UTF-16
 * conversion with reply encoding and cutting, then `serve_legacy_ping` end to end over loopback.
 * In the end-to-end tests the fixture's acceptor is already listening when `start` spawns
 * `accept_and_answer` on the IO thread, so `ping()` can connect straight after. The test then
 * waits on the future for the responder's own result. `config_` is copied into a snapshot inside
 * `start`, so every config change must come before that call.
 */
#include "motd/legacy.hpp"

#include <cstdint>
#include <future>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "motd/test_support.hpp"

namespace vardel_korvu::motd {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using korvu::Error;
using korvu::Result;
using testing::Bytes;

// Builds the expected reply on its own, without `encode_legacy_reply`: 0xFF, the unit count high
// byte then low byte, then each unit big-endian. For example, u"AB" gives FF 00 02 00 41 00 42.
Bytes reply_for(const std::u16string& units) {
  Bytes out{0xFF, static_cast<std::uint8_t>(units.size() >> 8), static_cast<std::uint8_t>(units.size() & 0xFF)};
  for (char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u >> 8));
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
  }
  return out;
}

// Covers a bracketed IPv6 host, no colon (default port), an out-of-range port (99999) and a signed
// one ("+12"), both falling back to 25565, a split at the last colon ("a:b:7") and an empty port
// after the colon.
TEST(LegacyTarget, DerivesHandshakeAddressAndPort) {
  struct Case {
    std::string_view text;
    std::string_view host;
    std::uint16_t port;
  } cases[] = {
      {"[::1]:25570", "::1", 25570},         {"mc.example.net", "mc.example.net", 25565},
      {"mc.example.net:1234", "mc.example.net", 1234}, {"mc.example.net:99999", "mc.example.net", 25565},
      {"mc.example.net:+12", "mc.example.net", 25565}, {"[::1]", "::1", 25565},
      {"a:b:7", "a:b", 7},                   {"host:", "host", 25565},
  };
  for (const auto& c : cases) {
    auto target = legacy_target(c.text);
    ASSERT_TRUE(target.ok()) << c.text;
    EXPECT_EQ(target->host, c.host) << c.text;
    EXPECT_EQ(target->port, c.port) << c.text;
  }
  // An unclosed bracket is the one input that fails instead of falling back.
  auto bad = legacy_target("[::1:25565");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().full(), "invalid IPv6 address");
}

TEST(LegacyReply, EncodesUtf16BigEndianWithSurrogatePairs) {
  // U+00A7 is one unit and U+1F600 becomes the pair D83D DE00. In the invalid line, C3 is a lead
  // byte cut short by '(', so it gives one U+FFFD and '(' is kept; ED A0 80 would encode a
  // surrogate, so each of its three bytes gives U+FFFD.
  EXPECT_EQ(to_utf16("A\xC2\xA7\xF0\x9F\x98\x80"), (std::u16string{u'A', 0x00A7, 0xD83D, 0xDE00}));
  // Invalid sequences become U+FFFD, one per byte.
  EXPECT_EQ(to_utf16("a\xC3(\xED\xA0\x80"), (std::u16string{u'a', 0xFFFD, u'(', 0xFFFD, 0xFFFD, 0xFFFD}));
  // The emoji counts as two units, so the length field is 0x0003, not 2 characters.
  EXPECT_EQ(encode_legacy_reply("A\xF0\x9F\x98\x80"), (Bytes{0xFF, 0x00, 0x03, 0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00}));
}

// Boundary cases. Exactly 65535 units are kept whole, and 70000 are cut to 65535. With 65534 'a'
// plus a pair (65536 units), keeping 65535 would end on a lone high surrogate, so the cut drops to
// 65534. With 65533 'a' plus a pair, the pair fills the limit exactly and the trailing 'b' is cut.
TEST(LegacyReply, CutsAtTheLengthFieldWithoutSplittingAPair) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two units
  struct Case {
    std::string text;
    std::size_t units;
  } cases[] = {
      {std::string(65535, 'a'), 65535},
      {std::string(70000, 'a'), 65535},
      {std::string(65534, 'a') + emoji, 65534},        // the pair would straddle the limit
      {std::string(65533, 'a') + emoji + "b", 65535},  // the pair fits whole
  };
  for (const Case& c : cases) {
    const Bytes reply = encode_legacy_reply(c.text);
    ASSERT_GE(reply.size(), 3u);
    // Reads the big-endian length field; the next check ties it to the byte count: 3 header bytes
    // plus 2 per unit.
    EXPECT_EQ((std::size_t{reply[1]} << 8) | reply[2], c.units);
    EXPECT_EQ(reply.size(), 3 + 2 * c.units);
    const std::uint16_t last = static_cast<std::uint16_t>((reply[reply.size() - 2] << 8) | reply.back());
    // The last written unit must not be a high surrogate (D800–DBFF), i.e. no half pair at the
    // end.
    EXPECT_FALSE(last >= 0xD800 && last <= 0xDBFF);
  }
}

// The handler's part: accept one client, read its 0xFE byte, hand it to the responder.
awaitable<Result<void>> accept_and_answer(tcp::acceptor& acceptor, korvu::ConfigSnapshot config,
                                          std::int32_t online) {
  // `as_tuple` turns accept and read failures into values, so the coroutine returns an Error
  // instead of throwing.
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::from_code(ec);
  std::uint8_t first = 0;
  auto [read_ec, n] = co_await asio::async_read(socket, asio::buffer(&first, 1), asio::as_tuple(asio::use_awaitable));
  // Both a read failure and any first byte other than 0xFE end the test handler without calling
  // the responder.
  if (read_ec || first != 0xFE) co_return Error("no legacy ping");
  const korvu::log::Span span = korvu::log::Span::create("connection");
  co_return co_await serve_legacy_ping(span, socket, std::move(config), online);
}

class LegacyPingTest : public ::testing::Test {
 protected:
  tcp::acceptor make_acceptor() {
    // Port 0 lets the system pick a free loopback port; tests get it back through
    // `local_endpoint().port()`.
    return tcp::acceptor(io_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  }
  std::future<Result<void>> start(std::int32_t online = 0) {
    return testing::spawn_on(
        io_, accept_and_answer(acceptor_, std::make_shared<const korvu::config::VardelKorvuConfig>(config_), online));
  }
  // Sends a 1.6-style ping start and returns everything the relay wrote.
  Bytes ping() {
    // The trailing 0x01 is never read by the responder, which reads only the 0xFE byte.
    testing::TestClient client(acceptor_.local_endpoint().port());
    client.send({0xFE, 0x01});
    return client.read_to_end();
  }

  testing::IoThread io_;
  // Declared after `io_` so that `make_acceptor` runs once `io_` is constructed, since members
  // initialise in declaration order.
  tcp::acceptor acceptor_ = make_acceptor();
  korvu::config::VardelKorvuConfig config_;
};

TEST_F(LegacyPingTest, LocalModeSendsTheDefaultDescriptionFlattened) {
  config_.network.relay.mode = korvu::config::RelayMode::LinuxSplice;
  auto done = start(3);
  const Bytes reply = ping();
  // Only the default description is expected, with the online count 3 inserted; the relay mode,
  // which the default template puts in the player sample, is dropped by flattening.
  EXPECT_EQ(reply, reply_for(to_utf16("\xC2\xA7" "bvardel-korvu \xC2\xA7" "8\xC2\xBB \xC2\xA7" "fclean minecraft relay\n"
                                      "\xC2\xA7" "7online \xC2\xA7" "f3 \xC2\xA7" "8| \xC2\xA7" "7favicon \xC2\xA7"
                                      "fjson \xC2\xA7" "8| \xC2\xA7" "7ping \xC2\xA7" "blocal")));
  auto result = testing::wait_for(done);
  ASSERT_TRUE(result && result->ok()) << (result ? result->error().full() : "");
}

TEST_F(LegacyPingTest, TemplateWithoutDescriptionIsSentWhole) {
  // Without a description member the whole patched JSON is the text: `{online_player}` becomes the
  // bare number 5, and Remove deletes the favicon.
  config_.motd.local_json = R"({"players":{"online":{online_player}},"favicon":"x"})";
  config_.motd.favicon.mode = korvu::config::FaviconMode::Remove;
  auto done = start(5);
  EXPECT_EQ(ping(), reply_for(u"{\"players\":{\"online\":5}}"));
  auto result = testing::wait_for(done);
  ASSERT_TRUE(result && result->ok());
}

TEST_F(LegacyPingTest, UpstreamModeAsksTheUpstreamWithProtocol763) {
  tcp::acceptor upstream = make_acceptor();
  // The fake upstream records the handshake and status request it receives so they can be checked
  // after the exchange.
  auto seen_future = testing::spawn_on(
      io_, testing::fake_upstream(upstream, R"({"description":{"text":"A","extra":[{"text":"B"},"C"]}})"));
  config_.motd.mode = korvu::config::MotdMode::Upstream;
  config_.motd.upstream_addr = "127.0.0.1:" + std::to_string(upstream.local_endpoint().port());
  auto done = start();
  EXPECT_EQ(ping(), reply_for(u"ABC"));
  auto result = testing::wait_for(done);
  ASSERT_TRUE(result && result->ok()) << (result ? result->error().full() : "");

  auto seen = testing::wait_for(seen_future);
  ASSERT_TRUE(seen && seen->handshake);
  EXPECT_EQ(seen->handshake->protocol_version, 763);
  // The handshake carries the host part of `upstream_addr` without its port, and the upstream's
  // real port as its port.
  EXPECT_EQ(seen->handshake->server_address, "127.0.0.1");
  EXPECT_EQ(seen->handshake->server_port, upstream.local_endpoint().port());
  // The status request frame is length 1, packet id 0.
  EXPECT_EQ(seen->status_request, (Bytes{0x01, 0x00}));
}

// The upstream address text is resolved as it is: without a valid port there is no
// upstream to ask (not the Minecraft default port) and the client gets no reply.
TEST_F(LegacyPingTest, UpstreamAddressWithoutAValidPortFails) {
  struct Case {
    const char* addr;
    const char* error;
  };
  // Each error comes from resolving the address text. `legacy_target` would have given "[::1]" the
  // default port, but the connection still fails for it.
  const Case cases[] = {
      {"127.0.0.1", "invalid socket address"},
      {"localhost:abc", "invalid port value"},
      {"127.0.0.1:65536", "invalid port value"},
      {"[::1]", "invalid port value"},
  };
  config_.motd.mode = korvu::config::MotdMode::Upstream;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    config_.motd.upstream_addr = c.addr;
    // Reuses the same acceptor each round; the previous round's accept has completed by the time
    // `wait_for` returns.
    auto done = start();
    EXPECT_TRUE(ping().empty());
    auto result = testing::wait_for(done);
    ASSERT_TRUE(result && !result->ok());
    EXPECT_EQ(result->error().message(), c.error);
  }
}

TEST_F(LegacyPingTest, SilentUpstreamIsBoundedByTheTimeLimit) {
  testing::SilentListener upstream;
  config_.motd.mode = korvu::config::MotdMode::Upstream;
  config_.motd.upstream_addr = upstream.address();
  config_.motd.upstream_ping_timeout_ms = 100;
  auto done = start();
  EXPECT_TRUE(ping().empty());
  auto result = testing::wait_for(done);
  ASSERT_TRUE(result && !result->ok());
  // With a 100 ms limit the failure is the response timeout, not the connection timeout.
  EXPECT_EQ(result->error().full(), "upstream status response timed out");
}

}  // namespace
}  // namespace vardel_korvu::motd
