/*
 * Tests the per-connection task `run_connection` end to end over real loopback sockets. Each test
 * accepts one socket on the fixture's acceptor and hands it, with a log span and a config
 * snapshot, to `run_connection` on a strand. A blocking `Client` drives the other side of that
 * socket. `FakeServices` stands in for the legacy-ping, status and join services: it records what
 * it was asked and returns scripted answers. Checks look at the bytes the client receives, whether
 * the relay closed, the last captured finalization log line and metric counters. The io_context
 * runs on a thread started by `start` and joined by `finished` or `TearDown`, so tables of cases
 * must reset the logs, promise and io_context between runs.
 */
#include "korvu/connection/handle.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "korvu/config.hpp"
#include "korvu/live_config.hpp"
#include "korvu/log.hpp"
#include "korvu/metrics/metrics.hpp"
#include "korvu/minecraft/frame.hpp"
#include "korvu/minecraft/proxy_header.hpp"
#include "korvu/minecraft/protocol.hpp"
#include "korvu/minecraft/wire.hpp"
#include "korvu/session/registry.hpp"
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using korvu::Error;
using korvu::Result;
using korvu::log::Level;
using korvu::minecraft::Handshake;
using korvu::minecraft::LoginStart;
using korvu::minecraft::NextState;
using korvu::connection::ConnectionServices;
using korvu::connection::JoinAllowed;
using korvu::connection::JoinCheck;
using korvu::connection::JoinDenied;
using korvu::connection::JoinOutcome;
using Bytes = std::vector<std::uint8_t>;

// Bounds both the client's reads and `finished`'s wait on the task's future, so a connection that
// never ends fails the test instead of hanging it.
constexpr auto kWait = std::chrono::seconds(10);  // upper bound of every wait
// Installed as `first_packet_timeout_ms` by `test_config`; every "timed out after 200ms" error
// string the tests expect follows from this value.
constexpr std::uint64_t kTimeoutMs = 200;

// ---- log capture -----------------------------------------------------------------

// The connection's close line: the last line of finalization.
std::optional<korvu::testing::LogLine> close_line(const korvu::testing::LogCapture& logs) {
  // Only lines whose target is the finalize target count, and the last one is taken. The result is
  // empty when the connection never reached finalization, which the limits test relies on.
  auto lines = logs.with_target("korvu::transport::finalize");
  if (lines.empty()) return std::nullopt;
  return std::move(lines.back());
}

// ---- a plain blocking client with bounded waits ------------------------------------

class Client {
 public:
  // The connect is blocking and succeeds against the listen backlog before the fixture calls
  // `accept`; a failure is only recorded in `connected_`, which `start` checks.
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed `socket` call leaves `fd_` negative, and the `&&` then skips `connect`.
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // `close` resets `fd_` to -1, so a client closed explicitly in a test is not closed again here.
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send(const Bytes& bytes) {
    // One `send` call must write every byte. MSG_NOSIGNAL turns a write to a closed peer into an
    // error return instead of SIGPIPE. Because this is a void helper, a failed ASSERT returns only
    // from `send`, not from the test.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Half-close: the server reads EOF while the client can still read the reply. The allowed-login
  // test uses this to end the client-to-upstream direction.
  void close_write() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  struct Received {
    Bytes bytes;
    bool eof = false;  // false: the wait ran out first
  };
  // Everything the server sends until it closes its side, or until `limit` passes.
  Received read_until_eof(std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(kWait)) {
    Received out;
    // A single deadline for the whole call. Each poll gets only the time that is left, so many
    // partial reads together still wait at most `limit`.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Stops before a zero or negative value reaches poll, where a negative timeout would block
      // forever.
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      // A poll timeout or error returns what was read so far with `eof` false.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      std::uint8_t buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // An orderly close (0) and a socket error (negative) both count as EOF. Example: the server
      // sends 12 bytes then closes; the first recv appends 12, the next returns 0, and the result
      // is 12 bytes with eof true.
      if (n <= 0) {
        out.eof = true;
        return out;
      }
      out.bytes.insert(out.bytes.end(), buffer, buffer + n);
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// ---- packets ---------------------------------------------------------------------

Bytes to_bytes(const korvu::minecraft::EncodedPacket& packet) { return Bytes(packet.begin(), packet.end()); }

// Protocol version 765 and port 25565 are fixed here; tests compare them with the join check and
// the logged handshake fields, and the default host appears as `original_host`.
Bytes handshake_frame(NextState next_state, std::string host = "play.example.net") {
  auto encoded = korvu::minecraft::encode_handshake(Handshake{765, std::move(host), 25565, next_state});
  EXPECT_TRUE(encoded.ok());
  return to_bytes(*encoded);
}

// A handshake whose frame is exactly `wire_size` bytes long.
Bytes handshake_of_size(std::size_t wire_size) {
  // The frame carries the host bytes, so it shrinks as the host shortens. Host lengths are tried
  // downward from `wire_size`, and the first exact match is returned. If no length lands exactly,
  // the test fails and an empty frame comes back.
  for (std::size_t host = wire_size; host > 0; --host) {
    Bytes frame = handshake_frame(NextState::Status, std::string(host, 'h'));
    if (frame.size() == wire_size) return frame;
  }
  ADD_FAILURE() << "no handshake of " << wire_size << " bytes";
  return {};
}

// Tests leave `uuid` empty, so the Login Start carries only the name.
Bytes login_start_frame(std::string name, std::optional<korvu::minecraft::Uuid> uuid = std::nullopt) {
  auto encoded = korvu::minecraft::encode_login_start(LoginStart{std::move(name), uuid});
  EXPECT_TRUE(encoded.ok());
  return to_bytes(*encoded);
}

// The writer callback only appends `body`, so any id and body can be framed, including the probe
// id and ids the connection must reject.
Bytes frame_with_id(std::int32_t id, const Bytes& body) {
  auto encoded = korvu::minecraft::encode_packet(id, [&](std::vector<std::uint8_t>& out) -> Result<void, korvu::minecraft::ProtocolError> {
    out.insert(out.end(), body.begin(), body.end());
    return {};
  });
  EXPECT_TRUE(encoded.ok());
  return to_bytes(*encoded);
}

// `a` is taken by value and extended, so calls can be chained. This builds one buffer that a
// single `send` delivers, which is how the "same segment" cases are made.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- services with scripted answers ------------------------------------------------

class FakeServices : public ConnectionServices {
 public:
  // None of the overrides touch the socket; each records the call and returns its answer at once,
  // after which the connection finalizes.
  asio::awaitable<Result<void>> serve_legacy_ping(const korvu::log::Span&, tcp::socket&, korvu::ConfigSnapshot,
                                                  std::int32_t, const korvu::inbound::ClientAddresses&) override {
    legacy_called = true;
    co_return Result<void>();
  }
  asio::awaitable<Result<void>> serve_status(const korvu::log::Span&, tcp::socket&,
                                             korvu::minecraft::PacketReader& reader, const Handshake&,
                                             korvu::ConfigSnapshot, const korvu::inbound::ClientAddresses&) override {
    status_called = true;
    // The bytes the reader has already buffered beyond the handshake. This shows that read-ahead
    // data is passed on to the status service rather than dropped.
    status_pending = reader.pending().size();
    co_return status_answer;
  }
  asio::awaitable<Result<JoinOutcome>> check_join(const korvu::log::Span&, JoinCheck check) override {
    // Each JoinCheck is copied, so tests can inspect its fields after the task has ended.
    checks.push_back(check);
    co_return join_answer;
  }
  bool legacy_called = false;
  bool status_called = false;
  std::size_t status_pending = 0;
  // The default-constructed value is the same one `serve_legacy_ping` returns; tests replace it
  // with an Error to force a failed status close.
  Result<void> status_answer;
  std::vector<JoinCheck> checks;
  // The denied-login test rebuilds the expected kick frame from this exact reason text.
  Result<JoinOutcome> join_answer = JoinOutcome(JoinDenied{"not today"});
};

// ---- fixture -----------------------------------------------------------------------

class HandlerTest : public ::testing::Test {
 protected:
  // The short first-packet timeout keeps the timeout tests fast.
  static korvu::config::VardelKorvuConfig test_config() {
    korvu::config::VardelKorvuConfig config;
    config.network.socket.first_packet_timeout_ms = kTimeoutMs;
    config.network.socket.multipath_tcp = false;
    return config;
  }
  // If a test stopped before `finished` joined the runner, `run` may still be blocked. Stopping
  // the context lets it return, so the join cannot hang and no joinable thread is destroyed.
  void TearDown() override {
    if (runner_.joinable()) {
      ioc_.stop();
      runner_.join();
    }
    korvu::log::set_filter(korvu::log::Filter());
  }

  // Ready for one more connection in the same test (a table of cases): fresh logs,
  // services and completion.
  void next_case() {
    // The previous run must already have been joined by `finished`. A promise can be fulfilled
    // only once, so a fresh one is needed. `restart` is required because `run` returned after
    // running out of work.
    ASSERT_FALSE(runner_.joinable());
    // Resets every recorded call and scripted answer. The table tests that reset by hand instead
    // keep `services_`, so an answer set before their loop applies to every case.
    services_ = FakeServices();
    logs_.clear();
    done_ = std::promise<void>();
    done_future_ = done_.get_future();
    ioc_.restart();
  }

  // Connects a client and starts the connection's task on its own strand.
  // `proxy_header`: the peer is a trusted front (its connection begins with a PROXY
  // header); `ticket`: the connection's admission under limits.
  std::unique_ptr<Client> start(bool proxy_header = false, korvu::inbound::AdmissionTicket ticket = {}) {
    auto client = std::make_unique<Client>(acceptor_.local_endpoint().port());
    EXPECT_TRUE(client->connected());
    tcp::socket server = acceptor_.accept();
    const tcp::endpoint peer = server.remote_endpoint();
    const std::string peer_text = peer.address().to_string() + ":" + std::to_string(peer.port());
    // connection_id, player_name and player_uuid start empty and are filled in by the connection;
    // tests read them back through `span_field`. peer_addr is the socket's address, which a
    // trusted PROXY header can replace.
    korvu::log::Span span = korvu::log::Span::create(
        "connection", {{"connection_id", korvu::log::FieldValue()}, {"peer_addr", peer_text},
                       {"player_name", korvu::log::FieldValue()}, {"player_uuid", korvu::log::FieldValue()}});
    // The config snapshot is loaded from `live_` at the time of each start.
    korvu::connection::AcceptedConnection accepted{std::move(server), peer, std::move(span),
                                                  shared_.live_config.load(), 1, std::move(ticket),
                                                  proxy_header, false};
    // The completion handler runs once the task ends, whether normally or by exception. It records
    // whether an exception escaped before fulfilling the promise that `finished` waits on.
    asio::co_spawn(asio::make_strand(ioc_), korvu::connection::run_connection(std::move(accepted), shared_),
                   [this](std::exception_ptr e) {
                     escaped_ = e != nullptr;
                     done_.set_value();
                   });
    // Started after `co_spawn`, so `run` has work. The acceptor has no pending async operation, so
    // `run` returns once the connection's task is done.
    runner_ = std::thread([this] { ioc_.run(); });
    return client;
  }

  // Reads until the relay closes: true when it closed without sending a byte and the
  // connection's task has ended.
  bool closed_without_reply(Client& client) {
    // The three conditions are also checked by separate EXPECTs, so a failure reports which one
    // broke.
    const Client::Received received = client.read_until_eof();
    EXPECT_TRUE(received.eof);
    EXPECT_TRUE(received.bytes.empty()) << received.bytes.size() << " bytes";
    return received.eof && received.bytes.empty() && finished();
  }

  // Waits (bounded) for the connection's task to end.
  bool finished() {
    // The runner is joined only when the task has ended. After a timeout it is left for `TearDown`
    // to stop and join. `escaped_` is written before `set_value`, so the read below sees it.
    const bool done = done_future_.wait_for(kWait) == std::future_status::ready;
    if (done) runner_.join();
    EXPECT_FALSE(escaped_) << "an exception escaped the connection task";
    return done;
  }

  asio::io_context ioc_;
  // Port 0 takes an ephemeral port, which `start` reads back from `local_endpoint`. The
  // synchronous `accept` does not need `ioc_` running.
  tcp::acceptor acceptor_{ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  korvu::testing::LogCapture logs_;
  korvu::session::SessionRegistry registry_;
  korvu::LiveConfig live_{test_config()};
  FakeServices services_;
  korvu::inbound::InboundGuards guards_;
  korvu::connection::SharedState shared_{registry_, live_, services_, nullptr, &guards_};
  std::promise<void> done_;
  std::future<void> done_future_ = done_.get_future();
  std::thread runner_;
  bool escaped_ = false;
};

// ---- tests -------------------------------------------------------------------------

TEST_F(HandlerTest, SilentClientFailsAfterTheFirstByteTimeout) {
  auto client = start();
  // No byte is sent, so only the first-byte timeout can end the connection.
  ASSERT_TRUE(closed_without_reply(*client));
  const auto close = close_line(logs_);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->level, Level::Warn);
  EXPECT_EQ(close->message, "[CONNECT] connection failed");
  EXPECT_EQ(close->field("error"), "read first byte timed out after 200ms");
  // `rfind(prefix, 0) == 0` is a prefix test: the span keeps the socket's loopback address.
  EXPECT_EQ(close->span_field("peer_addr").value_or("").rfind("127.0.0.1:", 0), 0u);
}

TEST_F(HandlerTest, OneByteThenSilenceFailsAfterAFreshTimeout) {
  auto client = start();
  // After the first byte arrives, a new timeout applies to the rest of the handshake, so the error
  // names the handshake read rather than the first byte. The byte is logged in decimal, 0x10 as
  // "16".
  client->send({0x10});
  EXPECT_TRUE(client->read_until_eof().eof);
  ASSERT_TRUE(finished());
  ASSERT_TRUE(logs_.find("[CONNECT] read first byte from client"));
  EXPECT_EQ(logs_.find("[CONNECT] read first byte from client")->field("first_byte"), "16");
  const auto close = close_line(logs_);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->level, Level::Warn);
  EXPECT_EQ(close->field("error"), "read handshake packet timed out after 200ms");
}

TEST_F(HandlerTest, ClientClosingBeforeAByteIsADisconnect) {
  auto client = start();
  // An orderly close before any byte is logged at Info as "closed", with a bare error context and
  // no timeout suffix.
  client->close();
  ASSERT_TRUE(finished());
  const auto close = close_line(logs_);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->level, Level::Info);
  EXPECT_EQ(close->message, "[CONNECT] connection closed");
  EXPECT_EQ(close->field("error"), "read first byte");
}

TEST_F(HandlerTest, LoneFeByteIsALegacyPing) {
  auto client = start();
  // The single 0xFE byte alone selects the legacy service; the close is logged at Debug.
  client->send({0xFE});
  EXPECT_TRUE(client->read_until_eof().eof);
  ASSERT_TRUE(finished());
  EXPECT_TRUE(services_.legacy_called);
  const auto detected = logs_.find("[CONNECT/MOTD] detected legacy ping (0xFE)");
  ASSERT_TRUE(detected);
  EXPECT_EQ(detected->level, Level::Debug);
  const auto close = close_line(logs_);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->level, Level::Debug);
  EXPECT_EQ(close->message, "[CONNECT/MOTD] connection closed");
}

TEST_F(HandlerTest, ProbeIsAnsweredWithTheNameAndAHalfClose) {
  auto client = start();
  // The expected reply is the fixed name followed by EOF. No handshake is decoded and the join
  // service is never asked.
  client->send(frame_with_id(korvu::connection::kProbePacketId, {0x00, 0x01, 0x02}));
  const Client::Received received = client->read_until_eof();
  EXPECT_TRUE(received.eof);
  EXPECT_EQ(std::string(received.bytes.begin(), received.bytes.end()), "vardel-korvu");
  ASSERT_TRUE(finished());
  EXPECT_FALSE(logs_.find("[CONNECT] handshake packet decoded"));
  EXPECT_TRUE(services_.checks.empty());
  const auto close = close_line(logs_);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->level, Level::Info);
  EXPECT_EQ(close->message, "[CONNECT] connection closed");
  EXPECT_FALSE(close->field("error").has_value());
}

TEST(ProbePacketId, TakesFiveVarIntBytes) {
  // The id is negative, so it sets the top bit of the int32, and its VarInt needs the full five
  // bytes.
  EXPECT_LT(korvu::connection::kProbePacketId, 0);
  EXPECT_EQ(korvu::minecraft::varint_size(korvu::connection::kProbePacketId), 5u);
}

TEST_F(HandlerTest, StatusQueryGetsTheReaderWithTheRequestAlreadyBuffered) {
  auto client = start();
  // The handshake and a two-byte status request go in one send, so the reader has the request
  // buffered when the status service is called.
  client->send(concat(handshake_frame(NextState::Status), {0x01, 0x00}));
  EXPECT_TRUE(client->read_until_eof().eof);
  ASSERT_TRUE(finished());
  EXPECT_TRUE(services_.status_called);
  EXPECT_EQ(services_.status_pending, 2u);
  const auto decoded = logs_.find("[CONNECT] handshake packet decoded");
  ASSERT_TRUE(decoded);
  // The next state is logged as its number; Status is 1.
  EXPECT_EQ(decoded->field("next_state"), "1");
  EXPECT_EQ(decoded->field("original_host"), "play.example.net");
  EXPECT_EQ(decoded->field("original_port"), "25565");
  const auto close = close_line(logs_);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->level, Level::Debug);
  EXPECT_EQ(close->message, "[CONNECT/MOTD] connection closed");
}

TEST_F(HandlerTest, HandshakeOverTheLimitIsRefused) {
  struct Case {
    std::size_t size;
    std::string error;  // the close line's error
    std::string message;
  };
  // A handshake that fits goes on to the status service, which fails here ("serve
  // motd"). (A frame of exactly 4096 bytes
  // declares length 4094, whose first VarInt byte is 0xFE: it reads as a legacy ping.)
  for (const Case& c : {Case{4095, "serve motd", "[CONNECT/MOTD] connection failed"},
                        Case{4097, "read handshake packet", "[CONNECT] connection failed"}}) {
    SCOPED_TRACE(c.size);
    // These cases reset by hand instead of calling `next_case`, so `services_` carries over
    // between them.
    logs_.clear();
    ioc_.restart();
    done_ = {};
    done_future_ = done_.get_future();
    // Makes the fitting case fail in the status service, so both cases end with a Warn close line
    // that can be compared.
    services_.status_answer = Error("status service unavailable");
    auto client = start();
    client->send(handshake_of_size(c.size));
    EXPECT_TRUE(client->read_until_eof().eof);
    ASSERT_TRUE(finished());
    const auto close = close_line(logs_);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->level, Level::Warn);
    EXPECT_EQ(close->message, c.message);
    EXPECT_EQ(close->field("error"), c.error);
  }
}

TEST_F(HandlerTest, DeniedLoginGetsOneKickFrameThenEof) {
  // Both the Login and the Transfer intent go through the same login path and must be denied
  // identically.
  for (NextState next : {NextState::Login, NextState::Transfer}) {
    SCOPED_TRACE(static_cast<int>(next));
    logs_.clear();
    ioc_.restart();
    done_ = {};
    done_future_ = done_.get_future();
    // Only the recorded checks are cleared; `join_answer` keeps its default denial.
    services_.checks.clear();
    auto client = start();
    client->send(concat(handshake_frame(next), login_start_frame("Notch")));
    const Client::Received received = client->read_until_eof();
    ASSERT_TRUE(finished());
    EXPECT_TRUE(received.eof);

    // Built with the same encoder and the default reason. Comparing the whole received buffer
    // proves the client gets exactly one kick frame and nothing else before EOF.
    auto kick = korvu::minecraft::encode_login_disconnect(korvu::minecraft::kick_reason_json("not today"));
    ASSERT_TRUE(kick.ok());
    EXPECT_EQ(received.bytes, to_bytes(*kick));

    ASSERT_EQ(services_.checks.size(), 1u);
    const JoinCheck& check = services_.checks[0];
    EXPECT_EQ(check.player_name, "Notch");
    // The value expected for the name "Notch" when Login Start carries no UUID; it also appears in
    // the span's player_uuid.
    EXPECT_EQ(check.player_uuid, "dbada1bb-c3b6-3839-a50d-543d675f92fa");
    EXPECT_EQ(check.client_host, "play.example.net");
    EXPECT_EQ(check.protocol_version, 765);
    EXPECT_TRUE(check.peer_addr.has_value());

    const auto denied = logs_.find("[CONNECT/LOGIN] player join denied");
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->level, Level::Info);
    EXPECT_EQ(denied->field("kick_reason"), "not today");
    EXPECT_EQ(denied->span_field("player_name"), "Notch");
    EXPECT_EQ(denied->span_field("player_uuid"), "dbada1bb-c3b6-3839-a50d-543d675f92fa");
    const auto rejected = logs_.find("[CONNECT/LOGIN] rejected login with kick packet");
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->field("kick_packet_bytes"), std::to_string(kick->size()));

    const auto close = close_line(logs_);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->level, Level::Info);
    EXPECT_EQ(close->message, "[CONNECT/LIFECYCLE] connection closed");
    EXPECT_FALSE(close->field("error").has_value());
    EXPECT_EQ(close->field("upload_bytes"), "0");
    // A denied player leaves no session registered.
    EXPECT_EQ(shared_.registry.online_count(), 0);
  }
}

TEST_F(HandlerTest, LoginClientStallingAfterItsHandshakeTimesOut) {
  auto client = start();
  // A handshake with a Login intent and no Login Start after it.
  client->send(handshake_frame(NextState::Login));
  // No Login Start: the connection ends after one more first-packet timeout, and the
  // control service is never asked.
  ASSERT_TRUE(closed_without_reply(*client));
  EXPECT_TRUE(services_.checks.empty());
  const auto close = close_line(logs_);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->level, Level::Warn);
  EXPECT_EQ(close->field("error"), "read login start packet timed out after 200ms");
}

TEST_F(HandlerTest, AllowedLoginGoesUpstreamWithTheRewrittenHandshake) {
  // This io_context is never run; the test performs all upstream I/O synchronously on its own
  // thread.
  asio::io_context upstream_ioc;
  tcp::acceptor upstream_listener(upstream_ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = upstream_listener.local_endpoint().port();
  auto target = korvu::minecraft::parse_runtime_address("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(target.ok());
  // "KRVU-1" is the id that later shows up as the span's connection_id.
  services_.join_answer = JoinOutcome(JoinAllowed{*target, std::nullopt, std::string("KRVU-1")});
  auto client = start();
  const Bytes login = login_start_frame("Steve");
  // A small frame sent in the same send as the handshake and Login Start. The reader has it
  // buffered before the join check, and it must still be forwarded after the Login Start.
  const Bytes early = {0x07, 0x00, 0x42};  // sent before any answer, in the same segment
  client->send(concat(concat(handshake_frame(NextState::Login), login), early));

  // The upstream gets the handshake naming the target, the Login Start unchanged and
  // the bytes that followed it, in that order; its answer reaches the player.
  tcp::socket upstream = upstream_listener.accept();
  // Only the host and port are rewritten to the target; protocol 765 and the Login intent are
  // kept.
  const Bytes expected = concat(concat(to_bytes(*korvu::minecraft::encode_handshake(
                                           Handshake{765, "127.0.0.1", port, NextState::Login})),
                                       login),
                                early);
  Bytes received_upstream(expected.size());
  // Blocks until exactly the expected number of bytes has arrived.
  asio::read(upstream, asio::buffer(received_upstream));
  EXPECT_EQ(received_upstream, expected);
  asio::write(upstream, asio::buffer(std::string_view("relayed")));
  // Ending both directions, upstream send and client write, lets the relay finish. The client then
  // reads "relayed" followed by EOF.
  upstream.shutdown(tcp::socket::shutdown_send);
  client->close_write();
  const Client::Received received = client->read_until_eof();
  ASSERT_TRUE(finished());
  EXPECT_EQ(std::string(received.bytes.begin(), received.bytes.end()), "relayed");

  ASSERT_EQ(services_.checks.size(), 1u);
  EXPECT_EQ(services_.checks[0].player_uuid, korvu::minecraft::offline_player_uuid("Steve"));
  // The join check reports the size of the encoded Login Start frame.
  EXPECT_EQ(services_.checks[0].login_start_bytes, login.size());
  const auto close = close_line(logs_);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->level, Level::Info);
  EXPECT_EQ(close->message, "[CONNECT/LIFECYCLE] connection closed");
  EXPECT_EQ(close->field("target_addr"), target->text());
  EXPECT_EQ(close->span_field("connection_id"), "KRVU-1");
  // 7 is the length of "relayed", the bytes sent from the upstream to the player.
  EXPECT_EQ(close->field("download_bytes"), "7");
  EXPECT_TRUE(logs_.find("[CONNECT/LIFECYCLE] relay completed"));
}

TEST_F(HandlerTest, FailuresCloseWithoutAReplyAndCarryTheirContext) {
  struct Case {
    const char* name;
    Bytes sent;
    std::string error;
    std::string message;
  };
  // Every case fails before any reply is sent. The 1100-byte body goes past the 1024-byte limit
  // named in its case. Only the last case reaches the join service.
  const std::vector<Case> cases = {
      {"first frame is not a handshake", frame_with_id(5, {0x01}), "decode handshake", "[CONNECT] connection failed"},
      {"login frame with another id", concat(handshake_frame(NextState::Login), frame_with_id(1, {0x00})),
       "decode login hello", "[CONNECT/LIFECYCLE] connection failed"},
      {"login start over 1024 bytes",
       concat(handshake_frame(NextState::Login), frame_with_id(0, Bytes(1100, 0x01))), "read login start packet",
       "[CONNECT/LIFECYCLE] connection failed"},
      {"join service fails", concat(handshake_frame(NextState::Login), login_start_frame("Notch")),
       "join api request failed: timed out", "[CONNECT/LIFECYCLE] connection failed"},
  };
  // Set once for the whole table; only the last case gets far enough to ask the join service.
  services_.join_answer = Error("join api request failed: timed out");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    ioc_.restart();
    done_ = {};
    done_future_ = done_.get_future();
    auto client = start();
    client->send(c.sent);
    const Client::Received received = client->read_until_eof();
    ASSERT_TRUE(finished());
    EXPECT_TRUE(received.eof);
    EXPECT_TRUE(received.bytes.empty());
    const auto close = close_line(logs_);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->level, Level::Warn);
    EXPECT_EQ(close->message, c.message);
    EXPECT_EQ(close->field("error"), c.error);
  }
}

}  // namespace

// ---- PROXY protocol from trusted fronts ---------------------------------------------

namespace {

korvu::minecraft::IpEndpoint endpoint(const char* address, std::uint16_t port) {
  // The parsed address is dereferenced without a check; callers pass only literal addresses.
  return {*korvu::minecraft::IpAddress::parse(address), port};
}

Bytes proxy_v1(const char* source, std::uint16_t port) {
  // The destination is fixed; the tests check only the source.
  const std::string line = korvu::minecraft::encode_proxy_header_v1(endpoint(source, port), endpoint("192.0.2.1", 25565));
  return {line.begin(), line.end()};
}

Bytes proxy_v2(const char* source, std::uint16_t port) {
  return korvu::minecraft::encode_proxy_header_v2(endpoint(source, port), endpoint("192.0.2.1", 25565));
}

std::uint64_t proxy_headers(korvu::metrics::ProxyHeaderOutcome outcome) {
  // These counters are global to the process and carry over between tests, so tests compare before
  // and after values instead of absolute counts.
  return korvu::metrics::metrics().proxy_headers[outcome].value();
}

}  // namespace

// The header's source is the client everywhere: the join check and the span. The
// header and the client's frames come in one segment, so a v1 line is read along
// with the client's first bytes, which must reach the packet reader.
TEST_F(HandlerTest, TrustedFrontsHeaderNamesTheClient) {
  struct Case {
    const char* name;
    Bytes header;
    const char* client;
  };
  const std::vector<Case> cases = {
      {"v1", proxy_v1("203.0.113.7", 41000), "203.0.113.7:41000"},
      {"v2", proxy_v2("2001:db8::7", 41001), "[2001:db8::7]:41001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    const std::uint64_t accepted = proxy_headers(korvu::metrics::ProxyHeaderOutcome::Accepted);
    auto client = start(/*proxy_header=*/true);
    // The header and both frames arrive in one send; the default join answer then denies the
    // player.
    client->send(concat(concat(c.header, handshake_frame(NextState::Login)), login_start_frame("Steve")));
    EXPECT_TRUE(client->read_until_eof().eof);  // the scripted kick, then the close
    ASSERT_TRUE(finished());
    ASSERT_EQ(services_.checks.size(), 1u);
    ASSERT_TRUE(services_.checks[0].peer_addr);
    const auto& peer = *services_.checks[0].peer_addr;
    // IPv6 addresses are bracketed, which matches the span's peer_addr format, e.g.
    // "[2001:db8::7]:41001".
    EXPECT_EQ((peer.address().is_v4() ? peer.address().to_string() + ":"
                                      : "[" + peer.address().to_string() + "]:") + std::to_string(peer.port()),
              c.client);
    const auto close = close_line(logs_);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->span_field("peer_addr"), c.client);
    // Exactly one header is counted as accepted per case.
    EXPECT_EQ(proxy_headers(korvu::metrics::ProxyHeaderOutcome::Accepted), accepted + 1);
  }
}

TEST_F(HandlerTest, LocalHeaderKeepsTheSocketsAddress) {
  auto client = start(/*proxy_header=*/true);
  // A LOCAL header carries no client address, so the socket's loopback address stays in the span.
  const Bytes local = korvu::minecraft::encode_proxy_header_v2_local();
  client->send(concat(concat(local, handshake_frame(NextState::Status)), Bytes{0x01, 0x00}));
  EXPECT_TRUE(client->read_until_eof().eof);
  ASSERT_TRUE(finished());
  EXPECT_TRUE(services_.status_called);
  EXPECT_EQ(services_.status_pending, 2u);  // the status request, behind the header
  const auto close = close_line(logs_);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->span_field("peer_addr").value_or("").rfind("127.0.0.1:", 0), 0u);
}

// A trusted front must send a valid header: without one the connection is closed
// without a reply, whatever follows, and counted by what went wrong.
TEST_F(HandlerTest, TrustedFrontWithoutAValidHeaderIsClosedWithoutReply) {
  using korvu::metrics::ProxyHeaderOutcome;
  Bytes unix_family = proxy_v2("203.0.113.7", 1);
  // Only this byte changes, so the header is otherwise well formed and counts as UnsupportedFamily
  // rather than Invalid.
  unix_family[13] = 0x31;  // AF_UNIX, stream
  struct Case {
    const char* name;
    Bytes sent;
    ProxyHeaderOutcome counted;
    const char* error;
  };
  // The partial-header case sends only the first 10 bytes and then nothing, so the header read
  // times out; it is counted as Missing.
  const std::vector<Case> cases = {
      {"plain handshake", handshake_frame(NextState::Status), ProxyHeaderOutcome::Missing, "read PROXY protocol header"},
      {"unix family", unix_family, ProxyHeaderOutcome::UnsupportedFamily, "read PROXY protocol header"},
      {"bad v1 line", Bytes{'P', 'R', 'O', 'X', 'Y', ' ', 'T', 'C', 'P', '9', '\r', '\n'}, ProxyHeaderOutcome::Invalid,
       "read PROXY protocol header"},
      {"silence after a partial header", Bytes(unix_family.begin(), unix_family.begin() + 10),
       ProxyHeaderOutcome::Missing, "read PROXY protocol header timed out after 200ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    const std::uint64_t before = proxy_headers(c.counted);
    auto client = start(/*proxy_header=*/true);
    client->send(c.sent);
    // No status call and no reply, whatever followed the header.
    ASSERT_TRUE(closed_without_reply(*client));
    EXPECT_FALSE(services_.status_called);
    const auto close = close_line(logs_);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->level, Level::Warn);
    EXPECT_EQ(close->field("error"), c.error);
    EXPECT_EQ(proxy_headers(c.counted), before + 1);
  }
}

// From a peer that is not trusted, a PROXY header is a malformed first frame.
TEST_F(HandlerTest, HeaderFromAnUntrustedPeerIsAMalformedFrame) {
  // From an untrusted peer the header bytes go to the Minecraft frame reader, and the socket's
  // address stays in the span.
  auto client = start(/*proxy_header=*/false);
  client->send(concat(proxy_v2("203.0.113.7", 41000), handshake_frame(NextState::Status)));
  ASSERT_TRUE(closed_without_reply(*client));
  EXPECT_FALSE(services_.status_called);
  const auto close = close_line(logs_);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->level, Level::Warn);
  EXPECT_EQ(close->span_field("peer_addr").value_or("").rfind("127.0.0.1:", 0), 0u);
}

// The per-address limits wait for the header; the client it names is refused like a
// direct one: closed without a reply, counted and logged as a refusal, no close line.
TEST_F(HandlerTest, LimitsApplyToTheClientAHeaderNames) {
  korvu::inbound::LimitSettings settings;
  settings.max_connections_per_ip = 1;
  guards_.limits.update(settings);
  auto held = guards_.limits.try_admit(*korvu::minecraft::IpAddress::parse("203.0.113.7"));
  ASSERT_TRUE(held);
  // The ticket is unattributed because the client's address is unknown until the header has been
  // read.
  auto ticket = guards_.limits.try_admit_unattributed();
  ASSERT_TRUE(ticket);
  const std::uint64_t before =
      korvu::metrics::metrics().limit_rejections[korvu::metrics::LimitReason::MaxConnectionsPerIp].value();
  // The ticket is moved in, so its admission belongs to the connection.
  auto client = start(/*proxy_header=*/true, std::move(ticket).value());
  client->send(concat(proxy_v2("203.0.113.7", 41000), handshake_frame(NextState::Status)));
  ASSERT_TRUE(closed_without_reply(*client));
  EXPECT_FALSE(services_.status_called);
  // A refusal produces no finalization line, only the refusal log and the limit counter.
  EXPECT_FALSE(close_line(logs_));
  EXPECT_EQ(korvu::metrics::metrics().limit_rejections[korvu::metrics::LimitReason::MaxConnectionsPerIp].value(),
            before + 1);
  const auto refused = logs_.find("connection refused by limits");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->field("peer_addr"), "203.0.113.7:41000");
  // Only `held` remains counted; the refused connection's admission has been released.
  EXPECT_EQ(guards_.limits.connections(), 1u);  // the refused one's counts are gone
}
