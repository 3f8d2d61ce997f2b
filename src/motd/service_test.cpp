/*
 * Drives the status service end to end over loopback sockets. Each test adjusts `config_` or
 * `options_`, calls `start()` to accept one connection on the IO thread and hand it to
 * `serve_status`, then connects a `TestClient` that writes the handshake and status request and
 * reads the frames back. Tests then wait on the future for the service's `Result` and, where an
 * upstream is involved, check what it received. The cases cover each ping mode, upstream mode with
 * one shared session, the cache, the preamble, read timeouts and configuration errors.
 */
#include "motd/service.hpp"

#include <poll.h>

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "korvu/minecraft/protocol.hpp"
#include "korvu/session/registry.hpp"
#include "motd/test_support.hpp"
#include "support/log_capture.hpp"

namespace vardel_korvu::motd {
namespace {

namespace asio = boost::asio;
namespace mc = korvu::minecraft;
using asio::awaitable;
using asio::ip::tcp;
using korvu::Error;
using korvu::Result;
using korvu::config::FaviconMode;
using korvu::config::MotdMode;
using korvu::config::PingMode;
using korvu::config::StatusProtocol;
using testing::Bytes;
using testing::TestClient;

// Every byte of the payload differs, so a pong echoed with its bytes reordered or cut short would
// not compare equal.
constexpr std::int64_t kPayload = 0x0102030405060708;

// The handler's part: accept one client, read and decode its handshake, hand the
// connection to the status service. The client socket closes when this returns.
awaitable<Result<StatusResult>> accept_and_serve(tcp::acceptor& acceptor, korvu::ConfigSnapshot config,
                                                 const korvu::session::SessionRegistry& registry,
                                                 StatusOptions options) {
  // `as_tuple` returns the accept error as a value, so a failed accept becomes an `Error` result
  // instead of an exception escaping the coroutine.
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::from_code(ec);
  mc::PacketReader reader;
  // The client writes the handshake and status request in one send, so this read may leave the
  // status request buffered in `reader`; that is why the same reader is passed on to
  // `serve_status`.
  auto frame = co_await reader.read_packet(socket, 4096);
  if (!frame) co_return frame.error().to_error();
  auto handshake = mc::decode_handshake(*frame);
  if (!handshake) co_return handshake.error().to_error();
  const korvu::log::Span span = korvu::log::Span::create("connection");
  // The socket is a local of this coroutine, so the client sees the connection close only once
  // `serve_status` has returned.
  co_return co_await serve_status(span, socket, reader, *handshake, std::move(config), registry, options);
}

// Copies the encoded frame's bytes; the caller's packet is expected to have encoded.
Bytes frame_of(Result<mc::EncodedPacket, mc::ProtocolError> packet) { return testing::to_bytes(packet->span()); }

// `NextState::Status` routes the connection to the status path. Tests pass a different `protocol`
// to check that the rendered version follows the client.
Bytes handshake_bytes(std::string address = "play.example", std::int32_t protocol = 765) {
  mc::Handshake handshake{protocol, std::move(address), 25565, mc::NextState::Status};
  return frame_of(mc::encode_handshake(handshake));
}

// The canonical status request frame; the log test expects its size to be reported as 2 bytes.
Bytes status_request_bytes() { return Bytes(mc::kStatusRequestFrame.begin(), mc::kStatusRequestFrame.end()); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The JSON text of a Status Response frame.
std::string status_json_of(const std::optional<Bytes>& frame) {
  // Failures return marker strings rather than aborting, so a mismatched `EXPECT_EQ` prints what
  // went wrong.
  if (!frame) return "<no frame>";
  mc::FrameSplitter splitter;
  splitter.append(*frame);
  // A 1 MiB frame limit leaves room for Status Responses that carry a favicon.
  auto raw = splitter.next_frame(1 << 20);
  if (!raw.ok() || !raw->has_value()) return "<bad frame>";
  auto json = mc::decode_status_response(**raw);
  return json.ok() ? *json : "<not a status response>";
}

std::optional<std::int64_t> pong_payload_of(const std::optional<Bytes>& frame) {
  if (!frame) return std::nullopt;
  mc::FrameSplitter splitter;
  splitter.append(*frame);
  auto raw = splitter.next_frame(1024);
  if (!raw.ok() || !raw->has_value()) return std::nullopt;
  // The pong is decoded with the ping-request decoder, and the tests send `encode_pong` as the
  // client's ping. Both directions rely on the two packets sharing one wire form: 1-byte length,
  // 1-byte id and an 8-byte long, 10 bytes in all.
  auto payload = mc::decode_ping_request(**raw);
  if (!payload.ok()) return std::nullopt;
  return *payload;
}

class StatusServiceTest : public ::testing::Test {
 protected:
  StatusServiceTest() {
    // The `{ping_mode}` placeholder renders as the mode's name, e.g. "0ms" or "passthrough". The
    // template's version protocol of 0 is replaced by the client's own, 765 by default. The
    // expected outputs show the keys re-serialized in sorted order.
    config_.motd.local_json = R"({"version":{"name":"v","protocol":0},"description":"{ping_mode}"})";
    config_.motd.upstream_ping_timeout_ms = 2000;
  }

  // Port 0 makes the OS pick a free port; `port()` reads it back for the client.
  tcp::acceptor make_acceptor() { return tcp::acceptor(io_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)); }

  // Starts the service on the next accepted connection, with a new snapshot of
  // config_ (or the previous one).
  std::future<Result<StatusResult>> start(bool same_snapshot = false) {
    // With `same_snapshot`, the earlier snapshot is reused even if `config_` has changed since.
    // This lets a test tell snapshot-driven output from client-driven output.
    if (!same_snapshot || !snapshot_) snapshot_ = std::make_shared<const korvu::config::VardelKorvuConfig>(config_);
    return testing::spawn_on(io_, accept_and_serve(acceptor_, snapshot_, registry_, options_));
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  korvu::testing::LogCapture logs_;
  // `io_` must be declared before `acceptor_`, because `make_acceptor` uses `io_.context()` and
  // members are built in declaration order.
  testing::IoThread io_;
  tcp::acceptor acceptor_ = make_acceptor();
  korvu::session::SessionRegistry registry_;
  korvu::config::VardelKorvuConfig config_;
  korvu::ConfigSnapshot snapshot_;
  StatusOptions options_;  // what start() passes; its spans must outlive the request
};

TEST_F(StatusServiceTest, ZeroMsSendsThePongWithTheResponseBeforeTheClientPings) {
  config_.motd.ping_mode = PingMode::ZeroMs;
  auto served = start();
  TestClient client(port());
  client.send(concat(handshake_bytes(), status_request_bytes()));
  // No ping is sent: both frames must arrive on their own.
  EXPECT_EQ(status_json_of(client.read_frame()), R"({"description":"0ms","version":{"name":"v","protocol":765}})");
  // Zero-ms mode writes the pong with payload 0 right after the response, without waiting for a
  // ping. This is why the client can read it without having sent one.
  EXPECT_EQ(pong_payload_of(client.read_frame()), 0);
  // Nothing follows the pong: the service closed the connection after writing it.
  EXPECT_TRUE(client.read_to_end().empty());

  auto result = testing::wait_for(served);
  ASSERT_TRUE(result && result->ok()) << (result ? result->error().full() : "");
  EXPECT_EQ((*result)->ping_request_bytes, 0u);
  // The pong is 10 bytes: 1 length byte, 1 id byte and the 8-byte payload.
  EXPECT_EQ((*result)->pong_bytes, 10u);
  EXPECT_EQ((*result)->pong_payload, 0);
}

TEST_F(StatusServiceTest, LocalAnswersThePingAndLogsTheResult) {
  config_.motd.ping_mode = PingMode::Local;
  auto served = start();
  TestClient client(port());
  client.send(concat(handshake_bytes(), status_request_bytes()));
  const std::optional<Bytes> response = client.read_frame();
  EXPECT_EQ(status_json_of(response), R"({"description":"local","version":{"name":"v","protocol":765}})");
  client.send(frame_of(mc::encode_pong(kPayload)));
  EXPECT_EQ(pong_payload_of(client.read_frame()), kPayload);

  auto result = testing::wait_for(served);
  ASSERT_TRUE(result && result->ok()) << (result ? result->error().full() : "");
  auto line = logs_.find("[CONNECT/MOTD] status served to client");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->target, "vardel_korvu::motd::service");
  EXPECT_EQ(line->field("motd_mode"), "Local");
  EXPECT_EQ(line->field("ping_mode"), "Local");
  // 2 is the size of the canonical status request frame from `status_request_bytes()`.
  EXPECT_EQ(line->field("status_request_bytes"), "2");
  EXPECT_EQ(line->field("motd_response_bytes"), std::to_string(response ? response->size() : 0));
  EXPECT_EQ(line->field("ping_request_bytes"), "10");
  EXPECT_EQ(line->field("pong_bytes"), "10");
  EXPECT_EQ(line->field("pong_payload"), std::to_string(kPayload));
  // The field is absent rather than zero, because `upstream_ping_ms` is only set for passthrough
  // pings.
  EXPECT_EQ(line->field("upstream_ping_ms"), std::nullopt);
}

TEST_F(StatusServiceTest, RepeatedLocalStatusesFollowTheClientProtocolAndTheSnapshot) {
  config_.motd.ping_mode = PingMode::ZeroMs;
  struct Step {
    bool same_snapshot;
    std::int32_t protocol;
    const char* expected;
  };
  // Step 2 reuses the snapshot and renders the same JSON. Step 3 keeps that snapshot but sends
  // protocol 47, and only the version changes. Step 4 takes a new snapshot after the template
  // edit, and only then does the description change.
  const Step steps[] = {
      {false, 765, R"({"description":"0ms","version":{"name":"v","protocol":765}})"},
      {true, 765, R"({"description":"0ms","version":{"name":"v","protocol":765}})"},
      {true, 47, R"({"description":"0ms","version":{"name":"v","protocol":47}})"},
      {false, 47, R"({"description":"zero 0ms","version":{"name":"v","protocol":47}})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.expected);
    // This holds only for the last step, so the template changes after the earlier snapshot was
    // taken.
    if (!step.same_snapshot && step.protocol == 47) {
      config_.motd.local_json = R"({"version":{"name":"v","protocol":0},"description":"zero {ping_mode}"})";
    }
    auto served = start(step.same_snapshot);
    TestClient client(port());
    client.send(concat(handshake_bytes("play.example", step.protocol), status_request_bytes()));
    EXPECT_EQ(status_json_of(client.read_frame()), step.expected);
    auto result = testing::wait_for(served);
    ASSERT_TRUE(result && result->ok()) << (result ? result->error().full() : "");
  }
}

TEST_F(StatusServiceTest, DisconnectEndsTheStreamWithoutPong) {
  config_.motd.ping_mode = PingMode::Disconnect;
  auto served = start();
  TestClient client(port());
  client.send(concat(handshake_bytes(), status_request_bytes()));
  EXPECT_EQ(status_json_of(client.read_frame()), R"({"description":"disconnect","version":{"name":"v","protocol":765}})");
  // End of stream, even though the connection is still open on the relay's side
  // until the service returns.
  EXPECT_TRUE(client.read_to_end().empty());
  // `saw_eof` separates an orderly end of stream from a read that returned nothing for another
  // reason.
  EXPECT_TRUE(client.saw_eof());

  auto result = testing::wait_for(served);
  ASSERT_TRUE(result && result->ok()) << (result ? result->error().full() : "");
  EXPECT_EQ((*result)->pong_bytes, 0u);
  EXPECT_EQ((*result)->pong_payload, std::nullopt);
}

TEST_F(StatusServiceTest, PassthroughPingGoesThroughTheUpstream) {
  tcp::acceptor upstream = make_acceptor();
  auto upstream_seen = testing::spawn_on(io_, testing::fake_upstream(upstream, R"({"description":"up"})"));
  config_.motd.ping_mode = PingMode::Passthrough;
  config_.motd.ping_target_addr = "127.0.0.1:" + std::to_string(upstream.local_endpoint().port());
  auto served = start();

  TestClient client(port());
  // The explicit length keeps the embedded NULs. "play.example" is 12 bytes and "\0FML3\0" is 6,
  // giving 18.
  client.send(concat(handshake_bytes(std::string("play.example\0FML3\0", 18)), status_request_bytes()));
  // The motd mode is still local, so the description comes from the template even though the ping
  // goes upstream.
  EXPECT_EQ(status_json_of(client.read_frame()),
            R"({"description":"passthrough","version":{"name":"v","protocol":765}})");
  client.send(frame_of(mc::encode_pong(kPayload)));
  EXPECT_EQ(pong_payload_of(client.read_frame()), kPayload);

  auto result = testing::wait_for(served);
  ASSERT_TRUE(result && result->ok()) << (result ? result->error().full() : "");
  EXPECT_TRUE((*result)->upstream_ping_ms.has_value());
  EXPECT_EQ((*result)->pong_payload, kPayload);

  auto seen = testing::wait_for(upstream_seen);
  ASSERT_TRUE(seen && seen->handshake);
  EXPECT_EQ(seen->handshake->server_address, std::string("127.0.0.1\0FML3\0", 15));
  EXPECT_EQ(seen->handshake->server_port, upstream.local_endpoint().port());
  EXPECT_EQ(seen->handshake->protocol_version, 765);
  EXPECT_EQ(seen->status_request, status_request_bytes());
  EXPECT_EQ(seen->ping, kPayload);
}

TEST_F(StatusServiceTest, UpstreamModeSharesOneSessionForStatusFaviconAndPing) {
  tcp::acceptor upstream = make_acceptor();
  auto upstream_seen = testing::spawn_on(
      io_, testing::fake_upstream(upstream, R"({"version":{"protocol":47,"name":"u"},"favicon":"data:up",)"
                                            R"("description":"{online_player} stays"})"));
  config_.motd.mode = MotdMode::Upstream;
  config_.motd.upstream_addr = "127.0.0.1:" + std::to_string(upstream.local_endpoint().port());
  config_.motd.protocol = StatusProtocol::NegativeOne;
  config_.motd.favicon.mode = FaviconMode::Passthrough;
  config_.motd.ping_mode = PingMode::Passthrough;
  auto served = start();

  TestClient client(port());
  client.send(concat(handshake_bytes(), status_request_bytes()));
  EXPECT_EQ(status_json_of(client.read_frame()),
            R"({"description":"{online_player} stays","favicon":"data:up","version":{"name":"u","protocol":-1}})");
  client.send(frame_of(mc::encode_pong(kPayload)));
  EXPECT_EQ(pong_payload_of(client.read_frame()), kPayload);

  auto result = testing::wait_for(served);
  ASSERT_TRUE(result && result->ok()) << (result ? result->error().full() : "");
  auto seen = testing::wait_for(upstream_seen);
  ASSERT_TRUE(seen && seen->handshake);
  EXPECT_EQ(seen->ping, kPayload);
  // A zero-timeout poll on the listening socket reports it readable only if a connection is
  // waiting to be accepted, so 0 means no second upstream session was opened.
  pollfd second{upstream.native_handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&second, 1, 0), 0) << "a second upstream connection was opened";
}

TEST_F(StatusServiceTest, SilentUpstreamTimesOutAndTheClientGetsNothing) {
  testing::SilentListener upstream;
  config_.motd.mode = MotdMode::Upstream;
  config_.motd.upstream_addr = upstream.address();
  // This timeout also bounds connecting to the upstream status session here, so the silent
  // listener fails the request after 100 ms.
  config_.motd.upstream_ping_timeout_ms = 100;
  auto served = start();
  TestClient client(port());
  client.send(concat(handshake_bytes(), status_request_bytes()));

  auto result = testing::wait_for(served);
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().full(), "upstream status connection timed out");
  EXPECT_EQ(result->error().io_kind(), korvu::IoKind::TimedOut);
  // The timeout ends the exchange before any Status Response is written, so the client reads only
  // the end of stream.
  EXPECT_TRUE(client.read_to_end().empty());
}

TEST_F(StatusServiceTest, StatusRequestWithABodyIsRefusedBeforeAnyUpstreamConnection) {
  testing::SilentListener upstream;
  config_.motd.mode = MotdMode::Upstream;
  config_.motd.upstream_addr = upstream.address();
  auto served = start();
  TestClient client(port());
  // The frame has length 2, packet id 0 and one extra byte. The status request decoder refuses the
  // byte it did not consume.
  client.send(concat(handshake_bytes(), Bytes{0x02, 0x00, 0x01}));

  auto result = testing::wait_for(served);
  ASSERT_TRUE(result && !result->ok());
  // `rfind(..., 0) == 0` checks that the message starts with this text, whatever detail follows.
  EXPECT_EQ(result->error().full().rfind("failed to decode packet: missed 1 bytes while decoding packet", 0), 0u)
      << result->error().full();
  // The bad request is refused before the service touches the upstream, so the listener has
  // nothing pending.
  EXPECT_FALSE(upstream.has_pending_connection());
  EXPECT_TRUE(client.read_to_end().empty());
}

TEST_F(StatusServiceTest, ConfigurationGapsFailWithTheirMessage) {
  struct Case {
    const char* name;
    void (*adjust)(korvu::config::MotdConfig&);
    bool client_pings;
    const char* error;
  } cases[] = {
      {"unparsable upstream address",
       [](korvu::config::MotdConfig& m) {
         m.mode = MotdMode::Upstream;
         m.upstream_addr = "no port here";
       },
       false, "missing upstream MOTD session"},
      {"favicon path mode without a path", [](korvu::config::MotdConfig& m) { m.favicon.mode = FaviconMode::Path; },
       false, "missing MOTD favicon path"},
      {"unparsable ping target",
       [](korvu::config::MotdConfig& m) {
         m.ping_mode = PingMode::Passthrough;
         m.ping_target_addr = "not-an-address";
       },
       true, "missing MOTD ping target address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset also drops the fixture's template and ping timeout, so each case runs on defaults
    // plus its own adjustment only.
    config_ = {};
    c.adjust(config_.motd);
    auto served = start();
    TestClient client(port());
    Bytes request = concat(handshake_bytes(), status_request_bytes());
    // Only the ping-target case sends a ping request; its error comes at the ping step, after the
    // status response.
    if (c.client_pings) request = concat(request, frame_of(mc::encode_pong(kPayload)));
    client.send(request);
    auto result = testing::wait_for(served);
    ASSERT_TRUE(result && !result->ok());
    EXPECT_EQ(result->error().full(), c.error);
  }
}

TEST_F(StatusServiceTest, UnreachableUpstreamFailsWithTheConnectError) {
  // Binding and then closing a listener yields a loopback address whose port refuses connections.
  std::optional<testing::SilentListener> closed(std::in_place);  // once closed, its port refuses connections
  const std::string address = closed->address();
  closed.reset();
  config_.motd.mode = MotdMode::Upstream;
  config_.motd.upstream_addr = address;
  auto served = start();
  TestClient client(port());
  client.send(concat(handshake_bytes(), status_request_bytes()));
  auto result = testing::wait_for(served);
  ASSERT_TRUE(result && !result->ok());
  // The error text is the system's connect error, passed through unchanged.
  EXPECT_EQ(result->error().full(), "Connection refused");
}

// A client that stops between the frames of its query is not waited for longer than
// the first-packet timeout at any step.
TEST_F(StatusServiceTest, QuietClientTimesOutAtEachRead) {
  struct Case {
    const char* name;
    bool sends_status_request;
    const char* error;
  };
  const Case cases[] = {
      {"no status request", false, "read status request timed out after 100ms"},
      {"no ping request", true, "read ping request timed out after 100ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_ = {};
    // 100 ms is the bound each client read uses, and it appears in both expected messages.
    config_.network.socket.first_packet_timeout_ms = 100;
    config_.motd.ping_mode = PingMode::Local;
    auto served = start();
    TestClient client(port());
    client.send(c.sends_status_request ? concat(handshake_bytes(), status_request_bytes()) : handshake_bytes());
    auto result = testing::wait_for(served);
    ASSERT_TRUE(result && !result->ok());
    EXPECT_EQ(result->error().full(), c.error);
    EXPECT_EQ(result->error().io_kind(), korvu::IoKind::TimedOut);
  }
}

TEST_F(StatusServiceTest, UpstreamSessionsBeginWithThePreamble) {
  const Bytes header = {'P', 'R', 'O', 'X', 'Y', ' ', 'U', 'N', 'K', 'N', 'O', 'W', 'N', '\r', '\n'};
  options_.upstream_preamble = header;
  tcp::acceptor upstream = make_acceptor();
  auto upstream_seen = testing::spawn_on(
      io_, testing::fake_upstream(upstream, R"({"description":"up"})", /*answer_ping=*/true, header.size()));
  config_.motd.mode = MotdMode::Upstream;
  config_.motd.upstream_addr = "127.0.0.1:" + std::to_string(upstream.local_endpoint().port());
  config_.motd.ping_mode = PingMode::Passthrough;
  auto served = start();
  TestClient client(port());
  client.send(concat(handshake_bytes(), status_request_bytes()));
  EXPECT_NE(status_json_of(client.read_frame()).find("up"), std::string::npos);
  client.send(frame_of(mc::encode_pong(kPayload)));
  EXPECT_EQ(pong_payload_of(client.read_frame()), kPayload);
  auto result = testing::wait_for(served);
  ASSERT_TRUE(result && result->ok()) << (result ? result->error().full() : "");
  auto seen = testing::wait_for(upstream_seen);
  ASSERT_TRUE(seen && seen->handshake);
  EXPECT_EQ(seen->preamble, header);
  EXPECT_EQ(seen->ping, kPayload);
}

// With the cache, a repeated query takes the stored status (favicon included) and
// opens an upstream session only for what the cache cannot answer: the ping.
TEST_F(StatusServiceTest, CachedUpstreamStatusAnswersRepeatsAndThePingStillPassesThrough) {
  // A one-minute TTL outlives both steps, so the second query finds the first one's entry still
  // valid.
  UpstreamStatusCache cache(std::chrono::minutes(1), 16);
  options_.cache = &cache;
  tcp::acceptor upstream = make_acceptor();
  config_.motd.mode = MotdMode::Upstream;
  config_.motd.upstream_addr = "127.0.0.1:" + std::to_string(upstream.local_endpoint().port());
  config_.motd.favicon.mode = FaviconMode::Passthrough;
  config_.motd.ping_mode = PingMode::Passthrough;
  const std::string first_json = R"({"description":"first","favicon":"data:first"})";
  // Both steps expect the first JSON. On the hit, the upstream's newer "second" answer must not
  // appear.
  const std::string expected = first_json;

  struct Step {
    const char* name;
    const char* upstream_json;  // what the upstream would answer now
  };
  const Step steps[] = {{"miss: fetched", first_json.c_str()}, {"hit: from the cache", R"({"description":"second"})"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // A fresh fake upstream is needed for every step, because the passthrough ping opens an
    // upstream session even on a cache hit.
    auto upstream_seen = testing::spawn_on(io_, testing::fake_upstream(upstream, step.upstream_json));
    auto served = start();
    TestClient client(port());
    client.send(concat(handshake_bytes(), status_request_bytes()));
    EXPECT_EQ(status_json_of(client.read_frame()), expected);
    client.send(frame_of(mc::encode_pong(kPayload)));
    EXPECT_EQ(pong_payload_of(client.read_frame()), kPayload);
    auto result = testing::wait_for(served);
    ASSERT_TRUE(result && result->ok()) << (result ? result->error().full() : "");
    auto seen = testing::wait_for(upstream_seen);
    ASSERT_TRUE(seen && seen->handshake);
    EXPECT_EQ(seen->ping, kPayload);
  }
  // Both queries share the same protocol and host, so they land in one entry.
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace vardel_korvu::motd
