// The upstream connect and the upstream path of an allowed login, on loopback: what
// the upstream server receives first, which resolved addresses are tried, the
// session registration and the log lines.

#include "korvu/outbound/connect.hpp"
#include "korvu/connection/proxy.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "korvu/config.hpp"
#include "korvu/live_config.hpp"
#include "korvu/minecraft/frame.hpp"
#include "korvu/minecraft/protocol.hpp"
#include "korvu/minecraft/runtime_address.hpp"
#include "korvu/unique_fd.hpp"
#include "korvu/runtime/blocking_pool.hpp"
#include "korvu/session/registry.hpp"
#include "korvu/session/traffic_sink.hpp"
#include "loopback.hpp"
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using korvu::Error;
using korvu::Result;
using korvu::minecraft::RuntimeAddress;
using korvu::UniqueFd;
using korvu::session::ConnectionReport;
using korvu::testing::recv_exact;
using korvu::testing::recv_to_eof;
using korvu::testing::send_all;
using korvu::testing::set_timeouts;
using korvu::connection::JoinAllowed;
using korvu::connection::UpstreamRequest;
using Endpoints = std::vector<tcp::endpoint>;

constexpr auto kWait = std::chrono::seconds(20);  // upper bound of every wait

// ---- helpers ----------------------------------------------------------------------

RuntimeAddress address(const std::string& text) {
  // A parse failure is recorded and a default RuntimeAddress returned, so a bad literal shows as a
  // test failure rather than a crash.
  auto parsed = korvu::minecraft::parse_runtime_address(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : RuntimeAddress();
}

// Always reports the IPv4 loopback address with the socket's bound port, converted to host order.
tcp::endpoint local_endpoint(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return tcp::endpoint(asio::ip::address_v4::loopback(), ntohs(addr.sin_port));
}

// A loopback socket on a port of its own. With `listening`, it accepts
// connections; without, connecting to it is refused (the port stays reserved while
// the socket lives).
struct LoopbackPort {
  // The zeroed address has port 0, so the kernel picks a free port; endpoint is read back
  // afterwards, so text() and the tests see the real port.
  explicit LoopbackPort(bool listening) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd.get(), 16), 0);
    }
    set_timeouts(fd.get());  // accept gives up after 10 s
    endpoint = local_endpoint(fd.get());
  }
  std::string text() const { return "127.0.0.1:" + std::to_string(endpoint.port()); }
  // Blocks until a connection arrives or the listener's receive timeout ends the wait. The
  // accepted socket gets the same timeouts, so later reads in a test cannot hang forever.
  UniqueFd accept() {
    UniqueFd conn(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) set_timeouts(conn.get());
    return conn;
  }
  // Zero-timeout poll: true only if a connection is already waiting in the backlog, which lets a
  // test prove nobody connected.
  bool has_pending_connection() const {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  UniqueFd fd;
  tcp::endpoint endpoint;
};

// Wire bytes written out by hand, independent of the encoders under test.
std::string varint(std::uint32_t value) {
  std::string out;
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
  return out;
}

// Prefixes the packet id and body with their total length as a varint; a 5-byte id-and-body gets
// the single length byte 0x05.
std::string frame(const std::string& id_and_body) { return varint(static_cast<std::uint32_t>(id_and_body.size())) + id_and_body; }

// Packet id 0, protocol as varint, host length and bytes, port big-endian, then the next-state
// byte. Port 25565 is written as 0x63 0xDD.
std::string handshake_frame(std::int32_t protocol, const std::string& host, std::uint16_t port) {
  std::string body = std::string(1, '\x00') + varint(static_cast<std::uint32_t>(protocol)) +
                     varint(static_cast<std::uint32_t>(host.size())) + host;
  body.push_back(static_cast<char>(port >> 8));
  body.push_back(static_cast<char>(port & 0xFF));
  body.push_back('\x02');  // next state: login
  return frame(body);
}

// Sixteen raw bytes appended after the 0x01 flag in the Login Start body; sized explicitly rather
// than by a terminator.
const std::string kUuidBytes("\x12\x34\x56\x78\x9a\xbc\xde\xf0\x0f\xed\xcb\xa9\x87\x65\x43\x21", 16);
// Login Start body of "Steve" with a UUID.
const std::string kLoginStartBody = varint(5) + "Steve" + std::string(1, '\x01') + kUuidBytes;

// Wraps the hand-written body as packet id 0, with the wire size the canonical encoding of that id
// and body length would take.
korvu::minecraft::RawPacket login_start_packet() {
  korvu::minecraft::RawPacket packet;
  packet.id = 0;
  packet.body = korvu::minecraft::Bytes::copy_from(
      {reinterpret_cast<const std::uint8_t*>(kLoginStartBody.data()), kLoginStartBody.size()});
  packet.wire_size = korvu::minecraft::canonical_wire_size(0, kLoginStartBody.size());
  return packet;
}

// The coroutine holds its own reference to the result slot, so the slot stays valid even if drive
// gives up before the operation ends.
template <class T>
awaitable<void> store(awaitable<T> op, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(op));
}

// spawn_blocking's job still holds a copy of the coroutine's executor for a moment
// after it has posted the result; an io_context destroyed in that moment is used
// after it is freed. Tests that destroy their io_context wait for the pool to be idle.
void wait_for_idle_blocking_pool() {
  // Spins until every pool thread is idle or 10 s pass; the deadline only bounds the wait, and the
  // test goes on either way.
  auto& pool = korvu::runtime::blocking_pool();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pool.idle_count() < pool.thread_count() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
}

// The port a socket is bound to, in network order.
in_port_t local_port(int fd) {
  // Left in network order; callers apply ntohs themselves.
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return addr.sin_port;
}

// ---- fixture --------------------------------------------------------------------------

class UpstreamTest : public ::testing::Test {
 protected:
  // Runs before members such as ioc_ are destroyed, giving the blocking pool time to drop its
  // executor copies.
  void TearDown() override { wait_for_idle_blocking_pool(); }
  static korvu::config::VardelKorvuConfig test_config() {
    korvu::config::VardelKorvuConfig config;
    // Multipath off keeps upstream sockets plain TCP, whatever the kernel supports.
    config.network.socket.multipath_tcp = false;
    return config;
  }

  // Runs `op` on a strand of the test's io_context, driven by this thread, until it
  // completes (at most kWait).
  template <class T>
  std::optional<T> drive(awaitable<T> op) {
    // restart lets ioc_ run again after an earlier drive ran out of work. This thread pumps one
    // handler at a time for up to 50 ms, stopping once the slot fills or kWait elapses. On timeout
    // the expectation fails and an empty optional is returned.
    auto out = std::make_shared<std::optional<T>>();
    ioc_.restart();
    asio::co_spawn(asio::make_strand(ioc_), store(std::move(op), out), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!out->has_value() && std::chrono::steady_clock::now() < deadline) {
      ioc_.run_one_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(out->has_value()) << "did not complete in time";
    return std::move(*out);
  }

  // The resolver ignores the name and returns the given endpoints in order. The socket options are
  // whatever live_ holds at call time, so a test's store() takes effect. A drive timeout becomes
  // an Error result.
  Result<tcp::socket> connect(const std::string& target_text, Endpoints resolved) {
    const RuntimeAddress target = address(target_text);
    korvu::outbound::Resolver resolver = [resolved](const RuntimeAddress&) -> Result<Endpoints> { return resolved; };
    auto result = drive(korvu::outbound::connect_upstream(target, live_->load()->network.socket, span_, resolver));
    return result ? std::move(*result) : Result<tcp::socket>(Error("did not complete"));
  }

  // The player's socket as the handler hands it over, and the player's end.
  std::pair<tcp::socket, UniqueFd> player_connection() {
    // The player end connects from the test thread while the listener exists only in this
    // function; the accepted descriptor becomes an asio socket on ioc_. The listener closes on
    // return, leaving the established pair intact.
    LoopbackPort listener(true);
    UniqueFd player(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(player.get(), listener.endpoint.data(), static_cast<socklen_t>(listener.endpoint.size())), 0);
    set_timeouts(player.get());
    UniqueFd accepted = listener.accept();
    tcp::socket client(ioc_);
    // release takes ownership out of UniqueFd, so only the asio socket closes the descriptor.
    client.assign(tcp::v4(), std::move(accepted).release());
    return {std::move(client), std::move(player)};
  }

  // Builds what an allowed login hands over. That is a login-state handshake as the player sent
  // it, with version 765 and port 25565, plus the hand-written Login Start. It also carries a
  // JoinAllowed for target with an optional rewrite and connection id. The remaining fields start
  // empty or null for tests to override.
  UpstreamRequest request(const std::string& server_address, const std::string& target,
                          std::optional<std::string> rewrite, std::optional<std::string> connection_id) {
    korvu::minecraft::Handshake handshake;
    handshake.protocol_version = 765;
    handshake.server_address = server_address;
    handshake.server_port = 25565;
    handshake.next_state = korvu::minecraft::NextState::Login;
    JoinAllowed decision{address(target), std::nullopt, std::move(connection_id)};
    if (rewrite) decision.rewrite_addr = address(*rewrite);
    return UpstreamRequest{std::move(handshake), login_start_packet(), {}, std::move(decision),
                           "Steve", "12345678-9abc-def0-0fed-cba987654321", std::chrono::steady_clock::now(),
                           {}, nullptr, nullptr};
  }

  // One recorded register_connection call, holding the arguments the tests compare.
  struct Registration {
    std::string connection_id;
    std::optional<std::string> player_name;
    std::optional<std::string> player_uuid;
    int client_fd;
    int upstream_fd;
  };
  // Records each registration and ignores finish, so tests can count registrations and inspect
  // their descriptors.
  class FakeTraffic : public korvu::session::TrafficSink {
   public:
    void register_connection(const korvu::session::SessionRecord&, const std::string& connection_id,
                             std::optional<std::string> player_name, std::optional<std::string> player_uuid,
                             int client_fd, int upstream_fd) override {
      calls.push_back({connection_id, std::move(player_name), std::move(player_uuid), client_fd, upstream_fd});
    }
    void finish(const std::string&, std::uint64_t, std::uint64_t) override {}
    std::vector<Registration> calls;
  };

  korvu::testing::LogCapture logs_;
  asio::io_context ioc_;
  // The upstream path never asks the service anything.
  class NoServices : public korvu::connection::ConnectionServices {
   public:
    awaitable<Result<void>> serve_legacy_ping(const korvu::log::Span&, tcp::socket&, korvu::ConfigSnapshot,
                                              std::int32_t, const korvu::inbound::ClientAddresses&) override {
      // Each override returns an error, so any unexpected call would surface as a failed result.
      co_return Error("not used");
    }
    awaitable<Result<void>> serve_status(const korvu::log::Span&, tcp::socket&, korvu::minecraft::PacketReader&,
                                         const korvu::minecraft::Handshake&, korvu::ConfigSnapshot,
                                         const korvu::inbound::ClientAddresses&) override {
      co_return Error("not used");
    }
    awaitable<Result<korvu::connection::JoinOutcome>> check_join(const korvu::log::Span&,
                                                                korvu::connection::JoinCheck) override {
      co_return Error("not used");
    }
  };

  std::unique_ptr<korvu::LiveConfig> live_ = std::make_unique<korvu::LiveConfig>(test_config());
  korvu::session::SessionRegistry registry_;
  NoServices services_;
  std::unique_ptr<FakeTraffic> traffic_ = std::make_unique<FakeTraffic>();
  // Built from the members above it, which are initialised first because they are declared
  // earlier; moving them below would hand shared_ unconstructed objects.
  korvu::connection::SharedState shared_{registry_, *live_, services_, traffic_.get()};
  // connection_id starts empty in the span; a registering login fills it, which a test reads back
  // through span_field.
  korvu::log::Span span_ = korvu::log::Span::create("connection", {{"connection_id", {}}, {"peer_addr", "127.0.0.1:1"}});
  korvu::session::SessionRecord session_{span_};
};

// ---- connect_upstream -----------------------------------------------------------------

TEST_F(UpstreamTest, TriesResolvedAddressesInOrderUntilOneConnects) {
  // The refused port comes first, so success shows connect_upstream moved on after one failure and
  // logged that failure once, at trace level.
  LoopbackPort refused(false);
  LoopbackPort listening(true);
  Result<tcp::socket> connected = connect("upstream.test:25565", {refused.endpoint, listening.endpoint});
  ASSERT_TRUE(connected.ok()) << connected.error().full();
  UniqueFd accepted = listening.accept();
  ASSERT_TRUE(accepted.valid());
  EXPECT_EQ(local_endpoint(accepted.get()).port(), listening.endpoint.port());

  auto attempts = logs_.with_message("[CONNECT/OUTBOUND] upstream connect attempt failed");
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].target, "korvu::outbound");
  EXPECT_EQ(attempts[0].level, korvu::log::Level::Trace);
  EXPECT_EQ(attempts[0].field("target_addr"), "upstream.test:25565");
  EXPECT_EQ(attempts[0].field("resolved_addr"), refused.text());
  // The attempt's error is the operating system's text alone.
  EXPECT_EQ(attempts[0].field("error"), "Connection refused");
  EXPECT_FALSE(logs_.find("[CONNECT/OUTBOUND] all upstream connection attempts failed"));
  EXPECT_TRUE(logs_.find("[CONNECT/OUTBOUND] starting upstream connection"));
}

// A resolver error passes through verbatim with no attempt or summary log. An empty list gives its
// own message and log line. When every address is refused, each attempt is logged in order and the
// refusal becomes the result and the summary's error.
TEST_F(UpstreamTest, ReportsWhyNoAddressConnected) {
  LoopbackPort first(false);
  LoopbackPort second(false);
  struct Case {
    const char* name;
    Result<Endpoints> resolved;
    std::string error;
    std::size_t attempts_logged;
    bool all_failed_logged;
    bool none_resolved_logged;
  };
  const Case cases[] = {
      {"resolver error", Error("failed to lookup address information: Name or service not known"),
       "failed to lookup address information: Name or service not known", 0, false, false},
      {"nothing resolved", Endpoints{}, "no socket address resolved", 0, false, true},
      {"every address refused", Endpoints{first.endpoint, second.endpoint}, "Connection refused", 2, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    const RuntimeAddress target = address("upstream.test:25565");
    // Captures the row by reference; the resolver only runs inside drive, while c is alive.
    korvu::outbound::Resolver resolver = [&c](const RuntimeAddress&) { return c.resolved; };
    auto result = drive(korvu::outbound::connect_upstream(target, live_->load()->network.socket, span_, resolver));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().message(), c.error);

    auto attempts = logs_.with_message("[CONNECT/OUTBOUND] upstream connect attempt failed");
    ASSERT_EQ(attempts.size(), c.attempts_logged);
    if (c.attempts_logged == 2) {
      EXPECT_EQ(attempts[0].field("resolved_addr"), first.text());
      EXPECT_EQ(attempts[1].field("resolved_addr"), second.text());
    }
    auto all_failed = logs_.find("[CONNECT/OUTBOUND] all upstream connection attempts failed");
    EXPECT_EQ(all_failed.has_value(), c.all_failed_logged);
    if (all_failed) {
      EXPECT_EQ(all_failed->level, korvu::log::Level::Warn);
      EXPECT_EQ(all_failed->field("error"), c.error);
      EXPECT_TRUE(all_failed->field("connect_ms").has_value());
    }
    auto none = logs_.find("[CONNECT/OUTBOUND] no upstream socket address resolved");
    EXPECT_EQ(none.has_value(), c.none_resolved_logged);
    if (none) {
      EXPECT_EQ(none->field("error"), "no socket address resolved");
    }
  }
}

// A retry count of 1000 is rejected by setsockopt TCP_KEEPCNT. That ends connect_upstream at the
// first address, even though both ports listen, and logs no all-failed summary.
TEST_F(UpstreamTest, FailingSocketOptionsEndTheConnectWithoutTryingFurtherAddresses) {
  korvu::config::VardelKorvuConfig config = *live_->load();
  config.network.socket.keepalive_retries = 1000;  // above the kernel's TCP_KEEPCNT limit
  // Stored in live_ because connect reads the options through live_->load().
  live_->store(config);
  LoopbackPort first(true);
  LoopbackPort second(true);
  Result<tcp::socket> connected = connect("upstream.test:25565", {first.endpoint, second.endpoint});
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().full(), "setsockopt TCP_KEEPCNT: Invalid argument");
  auto warn = logs_.find("[CONNECT/OUTBOUND] failed to apply upstream socket options");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->level, korvu::log::Level::Warn);
  EXPECT_EQ(warn->field("resolved_addr"), first.text());
  // No pending connection on the second listener shows no later address was tried.
  EXPECT_FALSE(second.has_pending_connection());
  EXPECT_FALSE(logs_.find("[CONNECT/OUTBOUND] all upstream connection attempts failed"));
}

// A bracketed IPv6 literal resolves to exactly that one endpoint with its port.
TEST_F(UpstreamTest, SystemResolverTakesLiteralsAsTheyAre) {
  auto resolved = korvu::outbound::resolve_target(address("[::1]:25577"));
  ASSERT_TRUE(resolved.ok()) << resolved.error().full();
  ASSERT_EQ(resolved->size(), 1u);
  EXPECT_EQ((*resolved)[0], tcp::endpoint(asio::ip::make_address("::1"), 25577));
}

// ---- proxy_to_upstream ----------------------------------------------------------------

TEST_F(UpstreamTest, UpstreamReceivesTheRewrittenHandshakeAndLoginStartFirstThenTheRelay) {
  // Each row fixes what the player sent, an optional rewrite, and the exact bytes the upstream
  // must read first. The defaulted trailing members let short rows leave out the PROXY-header
  // fields.
  struct Case {
    const char* name;
    std::string server_address;     // as the player sent it
    std::optional<std::string> rewrite;
    std::string forwarded_host;     // expected in the forwarded handshake ("" = the target's host)
    std::optional<std::uint16_t> forwarded_port;  // nullopt = the target's port
    std::string leftover = "";  // read from the player along with its Login Start
    // With `send_to_upstream`: the version, the client a trusted front named (none:
    // the socket's peer), and the header the upstream must get before the handshake.
    std::optional<korvu::config::ProxyProtocolVersion> send = std::nullopt;
    bool named_client = false;
    std::string header = "";
  };
  // The expected v2 header as raw bytes, built from two literals with explicit lengths because it
  // contains NUL bytes.
  const std::string v2_named = std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\0\x0c", 16) +
                               std::string("\xcb\x00\x71\x07\xc0\x00\x02\x01\xa0\x28\x63\xdd", 12);
  const Case cases[] = {
      {"target address", "play.example.com", std::nullopt, "127.0.0.1", std::nullopt},
      {"rewrite address", "play.example.com", "mc.internal:25577", "mc.internal", 25577},
      {"NUL suffix kept", std::string("play.example.com\0FML3\0", 22), "mc.internal:25577",
       std::string("mc.internal\0FML3\0", 17), 25577},
      {"bytes read after the Login Start follow it", "play.example.com", std::nullopt, "127.0.0.1", std::nullopt,
       "early"},
      {"v2 header for the client a front named", "play.example.com", std::nullopt, "127.0.0.1", std::nullopt, "",
       korvu::config::ProxyProtocolVersion::V2, true, v2_named},
      {"v1 header for the client a front named", "play.example.com", std::nullopt, "127.0.0.1", std::nullopt, "",
       korvu::config::ProxyProtocolVersion::V1, true, "PROXY TCP4 203.0.113.7 192.0.2.1 41000 25565\r\n"},
      {"v1 header for the socket's own peer", "play.example.com", std::nullopt, "127.0.0.1", std::nullopt, "",
       korvu::config::ProxyProtocolVersion::V1, false, "PROXY TCP4 127.0.0.1 127.0.0.1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPort upstream_server(true);
    auto connection = player_connection();
    tcp::socket& client = connection.first;
    UniqueFd& player = connection.second;
    // Without a rewrite the forwarded port is the upstream listener's ephemeral one.
    const std::uint16_t port = c.forwarded_port.value_or(upstream_server.endpoint.port());
    korvu::config::VardelKorvuConfig config = test_config();
    // Only rows with a version turn on sending a PROXY header to the upstream.
    if (c.send) config.network.proxy_protocol = korvu::config::ProxyProtocolConfig{{}, c.send};
    live_->store(config);
    // The socket's own peer is on an ephemeral port: its v1 line is checked up to the
    // ports and read whole up to its CRLF.
    std::string header = c.header;
    if (c.send && !c.named_client) {
      const auto player_port = std::to_string(ntohs(local_port(player.get())));
      header += player_port + " " + std::to_string(ntohs(local_port(client.native_handle()))) + "\r\n";
    }
    // Everything the upstream must see before any relayed byte: the header if any, the rewritten
    // handshake, the Login Start re-framed with id 0, then any leftover.
    const std::string expected_first = header + handshake_frame(765, c.forwarded_host, port) +
                                       frame(std::string(1, '\x00') + kLoginStartBody) + c.leftover;

    // Runs on its own thread because drive occupies this one. It reads the opening bytes, then
    // pushes 12 bytes from the player to the upstream and 13 back. It then half-closes both ends,
    // so the relay sees EOF each way; both final reads must return empty strings.
    auto upstream_side = std::async(std::launch::async, [&] {
      std::vector<std::string> seen;
      UniqueFd conn = upstream_server.accept();
      seen.push_back(recv_exact(conn.get(), expected_first.size()));
      send_all(player.get(), "player bytes");
      seen.push_back(recv_exact(conn.get(), 12));
      send_all(conn.get(), "server bytes!");
      seen.push_back(recv_exact(player.get(), 13));
      ::shutdown(player.get(), SHUT_WR);
      ::shutdown(conn.get(), SHUT_WR);
      seen.push_back(recv_to_eof(conn.get()).value_or("<failed>"));
      seen.push_back(recv_to_eof(player.get()).value_or("<failed>"));
      return seen;
    });

    UpstreamRequest upstream_request = request(c.server_address, upstream_server.text(), c.rewrite, std::nullopt);
    upstream_request.client_leftover.assign(c.leftover.begin(), c.leftover.end());
    if (c.named_client) {
      upstream_request.client.peer = tcp::endpoint(asio::ip::make_address("203.0.113.7"), 41000);
      upstream_request.client.local = tcp::endpoint(asio::ip::make_address("192.0.2.1"), 25565);
    } else {
      upstream_request.client.peer = client.remote_endpoint();
    }
    // The connection counts as pending under limits until its relay starts.
    korvu::inbound::ConnectionLimits limits(korvu::inbound::LimitSettings{});
    // An unattributed ticket marks the connection pending; once the relay starts, neither the
    // ticket nor the limits may report anything pending.
    auto ticket = limits.try_admit_unattributed();
    ASSERT_TRUE(ticket);
    upstream_request.ticket = &*ticket;
    auto result = drive(
        korvu::connection::proxy_to_upstream(std::move(client), std::move(upstream_request), shared_, session_));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error().full();
    EXPECT_EQ(upstream_side.get(),
              (std::vector<std::string>{expected_first, "player bytes", "server bytes!", "", ""}));

    // connection_traffic counts 12 bytes from the player and 13 from the upstream; rewrite_addr
    // falls back to the target text when no rewrite was given.
    ConnectionReport expected;
    expected.connection_traffic = {12, 13};
    expected.relay_mode = korvu::config::RelayMode::StandardCopy;
    expected.target_addr = upstream_server.text();
    expected.rewrite_addr = c.rewrite.value_or(upstream_server.text());
    EXPECT_EQ(**result, expected);
    EXPECT_FALSE(ticket->pending());
    EXPECT_EQ(limits.pending(), 0u);
  }
  live_->store(test_config());
}

// At the relay's start the client socket gets its options again: all of them when the
// accept-time tuning failed or a reload changed them since, else only TCP_QUICKACK (the
// one the kernel clears). TCP_NODELAY, cleared here beforehand, tells which happened.
TEST_F(UpstreamTest, ClientOptionsAreSetAgainOnlyWhereTheyMayDiffer) {
  // Differs from the live options only in ip_tos, set to 0 instead of the default.
  korvu::config::NetworkSocketConfig changed = live_->load()->network.socket;
  changed.ip_tos = 0;
  struct Case {
    const char* name;
    const korvu::config::NetworkSocketConfig* tuned_with;
    int nodelay_after;
  };
  // Pointing at the live options counts as tuned the same, so only TCP_QUICKACK is set again and
  // TCP_NODELAY stays at the cleared 0. The other two rows reapply everything, restoring 1.
  const Case cases[] = {
      {"tuned with the same options", &live_->load()->network.socket, 0},
      {"tuning failed at accept", nullptr, 1},
      {"a reload changed the options", &changed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPort upstream_server(true);
    auto connection = player_connection();
    tcp::socket& client = connection.first;
    UniqueFd& player = connection.second;
    // Taken before client is moved into proxy_to_upstream, so the other thread can query the
    // option while the relay owns the socket.
    const int relay_side = client.native_handle();
    const int off = 0;
    ASSERT_EQ(::setsockopt(relay_side, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off), 0);

    auto upstream_side = std::async(std::launch::async, [&] {
      UniqueFd conn = upstream_server.accept();
      // The size of the rewritten handshake plus the re-framed Login Start, which the upstream
      // must read before the relay's first byte.
      const std::size_t first_write = handshake_frame(765, "127.0.0.1", upstream_server.endpoint.port()).size() +
                                      frame(std::string(1, '\x00') + kLoginStartBody).size();
      (void)recv_exact(conn.get(), first_write);
      send_all(player.get(), "x");
      // The relay is running once the player's byte has come through it.
      (void)recv_exact(conn.get(), 1);
      int nodelay = -1;
      socklen_t len = sizeof nodelay;
      ::getsockopt(relay_side, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
      ::shutdown(player.get(), SHUT_WR);
      ::shutdown(conn.get(), SHUT_WR);
      (void)recv_to_eof(conn.get());
      (void)recv_to_eof(player.get());
      return nodelay;
    });
    UpstreamRequest upstream_request = request("play.example.com", upstream_server.text(), std::nullopt, std::nullopt);
    upstream_request.client_tuned_with = c.tuned_with;
    auto result = drive(
        korvu::connection::proxy_to_upstream(std::move(client), std::move(upstream_request), shared_, session_));
    ASSERT_TRUE(result.has_value() && result->ok());
    EXPECT_EQ(upstream_side.get(), c.nodelay_after);
  }
}

// With a connection id, the login is registered in the registry and with the traffic sink once.
// The registration carries the player name, UUID and two distinct descriptors. The proxy's log
// lines appear in a fixed order.
TEST_F(UpstreamTest, ConnectionIdRegistersTheSessionAndTheTraffic) {
  LoopbackPort upstream_server(true);
  auto connection = player_connection();
  tcp::socket& client = connection.first;
  UniqueFd& player = connection.second;
  // Only accepts and half-closes both ends, so the relay ends right after it starts.
  auto upstream_side = std::async(std::launch::async, [&] {
    UniqueFd conn = upstream_server.accept();
    ::shutdown(player.get(), SHUT_WR);
    ::shutdown(conn.get(), SHUT_WR);
    return recv_to_eof(conn.get()).has_value() && recv_to_eof(player.get()).has_value();
  });

  auto result = drive(korvu::connection::proxy_to_upstream(
      std::move(client), request("play.example.com", upstream_server.text(), std::nullopt, "KRVU-1"), shared_,
      session_));
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->ok()) << result->error().full();
  EXPECT_TRUE(upstream_side.get());

  ASSERT_NE(session_.connection_id(), nullptr);
  EXPECT_EQ(*session_.connection_id(), "KRVU-1");
  EXPECT_EQ(shared_.registry.online_count(), 1);
  ASSERT_EQ(traffic_->calls.size(), 1u);
  EXPECT_EQ(traffic_->calls[0].connection_id, "KRVU-1");
  EXPECT_EQ(traffic_->calls[0].player_name, "Steve");
  EXPECT_EQ(traffic_->calls[0].player_uuid, "12345678-9abc-def0-0fed-cba987654321");
  EXPECT_GE(traffic_->calls[0].client_fd, 0);
  EXPECT_GE(traffic_->calls[0].upstream_fd, 0);
  EXPECT_NE(traffic_->calls[0].client_fd, traffic_->calls[0].upstream_fd);

  std::vector<std::string> order;
  // Keeps only the proxy target's lines, in the order they were emitted.
  for (const auto& line : logs_.lines()) {
    if (line.target == "korvu::transport::proxy") order.push_back(line.message);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"[CONNECT/OUTBOUND] registered connection",
                                             "[CONNECT/OUTBOUND] rewrote handshake and connecting upstream",
                                             "[CONNECT/OUTBOUND] upstream connected",
                                             "[CONNECT/RELAY] starting bidirectional relay"}));
  auto registered = logs_.find("[CONNECT/OUTBOUND] registered connection");
  EXPECT_EQ(registered->field("connection_id"), "KRVU-1");
  EXPECT_EQ(registered->field("active_remaining"), "1");
  EXPECT_EQ(registered->span_field("connection_id"), "KRVU-1");
  auto rewrote = logs_.find("[CONNECT/OUTBOUND] rewrote handshake and connecting upstream");
  EXPECT_EQ(rewrote->field("rewrite_addr"), upstream_server.text());
  EXPECT_EQ(rewrote->field("target_addr"), upstream_server.text());
  // The byte length of the framed handshake, length prefix included, as handshake_frame builds it.
  EXPECT_EQ(rewrote->field("rewritten_handshake_bytes"),
            std::to_string(handshake_frame(765, "127.0.0.1", upstream_server.endpoint.port()).size()));
  EXPECT_EQ(logs_.find("[CONNECT/OUTBOUND] upstream connected")->level, korvu::log::Level::Info);
  EXPECT_EQ(logs_.find("[CONNECT/RELAY] starting bidirectional relay")->field("relay_mode"), "async");
}

// No id means no registry entry, no sink call and no registration log, and the session keeps a
// null id.
TEST_F(UpstreamTest, WithoutConnectionIdNothingIsRegistered) {
  LoopbackPort upstream_server(true);
  auto connection = player_connection();
  tcp::socket& client = connection.first;
  UniqueFd& player = connection.second;
  auto upstream_side = std::async(std::launch::async, [&] {
    UniqueFd conn = upstream_server.accept();
    ::shutdown(player.get(), SHUT_WR);
    ::shutdown(conn.get(), SHUT_WR);
    return recv_to_eof(conn.get()).has_value() && recv_to_eof(player.get()).has_value();
  });
  auto result = drive(korvu::connection::proxy_to_upstream(
      std::move(client), request("play.example.com", upstream_server.text(), std::nullopt, std::nullopt), shared_,
      session_));
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->ok()) << result->error().full();
  EXPECT_TRUE(upstream_side.get());
  EXPECT_EQ(session_.connection_id(), nullptr);
  EXPECT_EQ(shared_.registry.online_count(), 0);
  EXPECT_TRUE(traffic_->calls.empty());
  EXPECT_FALSE(logs_.find("[CONNECT/OUTBOUND] registered connection"));
}

// Registration comes before the connect, so a refused upstream still leaves one online session.
// The error wraps the connect failure under a message naming the target.
TEST_F(UpstreamTest, RefusedUpstreamFailsWithTheTargetAndLeavesTheSessionRegistered) {
  LoopbackPort refused(false);
  auto connection = player_connection();
  tcp::socket& client = connection.first;
  auto result = drive(korvu::connection::proxy_to_upstream(
      std::move(client), request("play.example.com", refused.text(), std::nullopt, "KRVU-2"), shared_, session_));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message(), "failed to connect to upstream " + refused.text());
  EXPECT_EQ(result->error().full(), "failed to connect to upstream " + refused.text() + ": connect: Connection refused");
  // Finalization removes it; until then the session stays registered.
  EXPECT_EQ(shared_.registry.online_count(), 1);
  EXPECT_TRUE(traffic_->calls.empty());
  EXPECT_FALSE(logs_.find("[CONNECT/OUTBOUND] upstream connected"));
}

}  // namespace
