/*
 * Tests the inbound side end to end: parsing and resolving listen addresses, binding listeners,
 * classifying accept errors, and running the accept loop against real loopback sockets. Every test
 * drives one io_context on the test thread through run_until, which repeatedly runs one handler at
 * a time until a condition holds, so coroutine state can be shared with plain references. The
 * InboundTest fixture captures log lines for assertions, keeps live configs and inbound guards
 * alive past the loops that reference them, and waits in TearDown for the blocking pool to go
 * idle. The accept-loop tests connect blocking clients, then assert on what the connection task
 * received, on log fields and on process-wide counters, which are always compared against a value
 * read before the test acts.
 */
#include "korvu/inbound/accept_loop.hpp"
#include "korvu/inbound/listener.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "korvu/log.hpp"
#include "korvu/metrics/metrics.hpp"
#include "korvu/runtime/blocking_pool.hpp"
#include "korvu/network/socket_options.hpp"
#include "korvu/unique_fd.hpp"
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using korvu::config::NetworkSocketConfig;
using korvu::config::VardelKorvuConfig;
using korvu::UniqueFd;

// ---- helpers ----------------------------------------------------------------------

// Runs the io_context on this thread until `done` holds or 10 s pass.
bool run_until(asio::io_context& ioc, const std::function<bool()>& done) {
  // Returns false after 10 s without the condition, so a hung loop fails the test instead of
  // blocking it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // run_one_for leaves the context stopped once it runs out of work; restart clears that so
    // later handlers, such as a newly accepted connection, still run.
    ioc.restart();
    // The 50 ms cap bounds each step, so done() and the deadline are rechecked even while no
    // handler is ready.
    ioc.run_one_for(std::chrono::milliseconds(50));
  }
  return true;
}

template <class T>
std::optional<T> run_to_completion(asio::io_context& ioc, asio::awaitable<T> task) {
  // Stays empty if the task does not finish within run_until's 10 s, which callers detect through
  // has_value().
  std::optional<T> result;
  auto body = [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); };
  // Rethrowing here makes an exception from the task escape run_one_for and fail the test where it
  // happened.
  asio::co_spawn(ioc, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  run_until(ioc, [&] { return result.has_value(); });
  return result;
}

std::uint16_t local_port(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // The address family decides which structure holds the port; ntohs turns network byte order into
  // a host number.
  return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// A blocking loopback client connected to `port` (loopback connects complete
// through the listen backlog, before any accept).
// A client of 127.0.0.1:`port`, from `source` (a loopback address) when given.
UniqueFd connect_client(std::uint16_t port, const char* source = nullptr) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

int read_int(int fd, int level, int name) {
  // Starts at -1, so a failed getsockopt returns -1 in addition to the recorded expectation
  // failure.
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

VardelKorvuConfig loopback_config() {
  VardelKorvuConfig config;
  // Port 0 lets the kernel choose a free port; tests read the real one from the acceptor's local
  // endpoint.
  config.network.socket.listen_addr = "127.0.0.1:0";
  return config;
}

class InboundTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Resets any filter a test set, since the filter is process-wide and would hide lines from
    // later tests.
    korvu::log::set_filter(korvu::log::Filter());
    // A resolution job still touches the io_context's executor after it posted its
    // result; ioc_ must outlive that tail.
    auto& pool = korvu::runtime::blocking_pool();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to 10 s for every pool thread to be idle, which means every resolution job has
    // finished its tail.
    while (pool.idle_count() != pool.thread_count() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }

  tcp::acceptor bind(const NetworkSocketConfig& settings) {
    auto r = run_to_completion(ioc_, korvu::inbound::bind_listener(settings));
    // On failure this records a non-fatal failure and returns a closed acceptor, so callers that
    // check is_open fail there.
    if (!r || !r->ok()) {
      ADD_FAILURE() << (r ? r->error().full() : "bind did not complete");
      return tcp::acceptor(ioc_);
    }
    return std::move(*r).value();
  }

  // Starts an accept loop whose accepted sockets get a keep-alive idle time the kernel
  // refuses, connects one client and returns it once its task ran: the loop has
  // logged its one warning about the options by then.
  UniqueFd accept_one_with_refused_options() {
    VardelKorvuConfig config = loopback_config();
    // 2^40 seconds is far beyond what the kernel accepts for a keep-alive idle time, so setting
    // the option fails with EINVAL.
    config.network.socket.keepalive_secs = std::uint64_t{1} << 40;  // refused by the kernel
    // accept_loop holds a reference to the LiveConfig, so it is stored in the fixture rather than
    // on this stack frame.
    lives_.push_back(std::make_unique<korvu::LiveConfig>(config));  // outlives the loop
    tcp::acceptor acceptor = bind(config.network.socket);
    const std::uint16_t port = acceptor.local_endpoint().port();
    // The counter is shared by value with the task, so it stays valid however long the task object
    // lives.
    auto served = std::make_shared<int>(0);
    korvu::inbound::ConnectionTask task = [served](korvu::inbound::AcceptedConnection) -> asio::awaitable<void> {
      ++*served;
      co_return;
    };
    asio::co_spawn(ioc_, korvu::inbound::accept_loop(std::move(acceptor), ioc_, *lives_.back(), guards_, task),
                   [](std::exception_ptr e, korvu::Error) {
                     if (e) std::rethrow_exception(e);
                   });
    UniqueFd client = connect_client(port);
    // Waiting for the task proves the accept, option setting and warning all happened before the
    // caller reads the logs.
    EXPECT_TRUE(run_until(ioc_, [&] { return *served == 1; }));
    return client;
  }

  korvu::testing::LogCapture logs_;
  std::vector<std::unique_ptr<korvu::LiveConfig>> lives_;
  // Declared before ioc_, so it is destroyed after ioc_ and the coroutines it still owns.
  korvu::inbound::InboundGuards guards_;  // outlives the connections' tickets
  asio::io_context ioc_;
};

// What a connection task saw, recorded on the test thread (single-threaded ioc).
struct Seen {
  std::uint64_t total_accepted;
  std::optional<tcp::endpoint> peer;
  int nodelay;
  bool snapshot_nodelay;
};

// ---- address resolution -----------------------------------------------------------

TEST(ListenAddress, LiteralsAndHostNamesResolve) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;  // as "addr:port", in order; empty: check loopback
  };
  // Leading zeros in a port are accepted ("0080" is 80), and an unbracketed "::1:8080" is split at
  // its last colon and resolved as host "::1".
  const Case cases[] = {
      {"127.0.0.1:25565", {"127.0.0.1:25565"}},
      {"0.0.0.0:0", {"0.0.0.0:0"}},
      {"[::1]:8080", {"[::1]:8080"}},
      {"[fe80::1%3]:80", {"[fe80::1%3]:80"}},
      {"127.0.0.1:0080", {"127.0.0.1:80"}},
      {"::1:8080", {"[::1]:8080"}},  // not a literal: split at the last colon, host resolved
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = korvu::network::resolve_socket_address(c.text);
    ASSERT_TRUE(r.ok()) << r.error().full();
    std::vector<std::string> got;
    for (const auto& ep : *r) got.push_back(korvu::network::format_socket_address(ep.data()));
    EXPECT_EQ(got, c.expected);
  }
  // localhost can resolve to both IPv4 and IPv6 addresses, so only loopback and the port are
  // required of each result.
  auto localhost = korvu::network::resolve_socket_address("localhost:25565");
  ASSERT_TRUE(localhost.ok()) << localhost.error().full();
  ASSERT_FALSE(localhost->empty());
  for (const auto& ep : *localhost) {
    EXPECT_TRUE(ep.address().is_loopback()) << ep.address().to_string();
    EXPECT_EQ(ep.port(), 25565);
  }
}

TEST(ListenAddress, BadTextsAreRefused) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Text with no colon is not an address at all; text with a port that is empty, non-numeric,
  // negative or above 65535 is a bad port, as is a bracketed address with nothing after it.
  const Case cases[] = {
      {"localhost", "invalid socket address"},
      {"", "invalid socket address"},
      {"localhost:http", "invalid port value"},
      {"localhost:", "invalid port value"},
      {"127.0.0.1:65536", "invalid port value"},
      {"localhost:-1", "invalid port value"},
      {"[::1]", "invalid port value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = korvu::network::resolve_socket_address(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto unknown = korvu::network::resolve_socket_address("no-such-host.invalid:1");
  ASSERT_FALSE(unknown.ok());
  // rfind at position 0 is a prefix test: only the fixed part of the message is checked, since the
  // rest is the resolver's own text.
  EXPECT_EQ(unknown.error().message().rfind("failed to lookup address information: ", 0), 0u)
      << unknown.error().message();
}

// ---- bind_listener ----------------------------------------------------------------

TEST_F(InboundTest, BindsLiteralAndHostNameAddresses) {
  for (const char* text : {"127.0.0.1:0", "localhost:0"}) {
    SCOPED_TRACE(text);
    // Cleared per iteration so exactly one bind log line belongs to each address.
    logs_.clear();
    NetworkSocketConfig settings;
    settings.listen_addr = text;
    tcp::acceptor acceptor = bind(settings);
    ASSERT_TRUE(acceptor.is_open());
    const int fd = acceptor.native_handle();
    // SO_ACCEPTCONN of 1 shows the socket is listening; the fcntl checks show it is non-blocking
    // and close-on-exec.
    EXPECT_EQ(read_int(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(acceptor.local_endpoint().address().is_loopback());
    const auto bound = logs_.with_message("bound listener to socket address");
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0].field("multipath_tcp"), "true");
  }
}

TEST_F(InboundTest, BindFailuresReturnTheLastAddressError) {
  // A port held by a socket without SO_REUSEPORT.
  UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 on loopback: the kernel assigns a port, which the holder keeps listening on so a second
  // bind to it fails.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  const std::string in_use = "127.0.0.1:" + std::to_string(local_port(holder.get()));

  struct Case {
    std::string listen_addr;
    std::optional<std::string> bind_interface;
    std::string message;
    std::string full;
  };
  // The displayed message of a failed system call is the operating system's text;
  // the call only shows in the full chain.
  const Case cases[] = {
      {in_use, std::nullopt, "Address already in use", "bind " + in_use + ": Address already in use"},
      {"localhost:0", std::string("lo\0", 3), "bind_interface contains null byte", "bind_interface contains null byte"},
      {"localhost", std::nullopt, "invalid socket address", "invalid socket address"},
      {"localhost:99999", std::nullopt, "invalid port value", "invalid port value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen_addr);
    NetworkSocketConfig settings;
    settings.listen_addr = c.listen_addr;
    settings.bind_interface = c.bind_interface;
    auto r = run_to_completion(ioc_, korvu::inbound::bind_listener(settings));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().message(), c.message);
    EXPECT_EQ(r->error().full(), c.full);
  }
  // No case may log a successful bind, including the ones that fail after resolving.
  EXPECT_TRUE(logs_.with_message("bound listener to socket address").empty());
}

// ---- accept loop ------------------------------------------------------------------

TEST(AcceptErrors, ClassifiedByCause) {
  using Kind = korvu::inbound::AcceptErrorKind;
  // Each errno is paired with the kind accept_loop must act on: retry, skip the connection, back
  // off, or end the loop.
  const std::pair<int, Kind> cases[] = {
      {EAGAIN, Kind::WouldBlock},          {EINTR, Kind::Interrupted},
      {ECONNABORTED, Kind::ConnectionFailed}, {EPROTO, Kind::ConnectionFailed},
      {ENETDOWN, Kind::ConnectionFailed},  {EHOSTUNREACH, Kind::ConnectionFailed},
      {ENETUNREACH, Kind::ConnectionFailed}, {EHOSTDOWN, Kind::ConnectionFailed},
      {ENONET, Kind::ConnectionFailed},    {ENOPROTOOPT, Kind::ConnectionFailed},
      {EOPNOTSUPP, Kind::ConnectionFailed}, {EPERM, Kind::ConnectionFailed},
      {EMFILE, Kind::ResourceExhausted},   {ENFILE, Kind::ResourceExhausted},
      {ENOBUFS, Kind::ResourceExhausted},  {ENOMEM, Kind::ResourceExhausted},
      {EBADF, Kind::ListenerBroken},       {EINVAL, Kind::ListenerBroken},
      {ENOTSOCK, Kind::ListenerBroken},    {EFAULT, Kind::ListenerBroken},
  };
  for (const auto& [err, kind] : cases) {
    EXPECT_EQ(korvu::inbound::classify_accept_error(err), kind) << err;
  }
}

TEST_F(InboundTest, ConnectionsAreNumberedTunedFromTheCurrentSnapshotAndSpanned) {
  auto live = std::make_shared<korvu::LiveConfig>(loopback_config());
  tcp::acceptor acceptor = bind(live->load()->network.socket);
  const std::uint16_t port = acceptor.local_endpoint().port();

  std::vector<Seen> seen;
  korvu::inbound::ConnectionTask task = [&seen](korvu::inbound::AcceptedConnection c) -> asio::awaitable<void> {
    seen.push_back({c.total_accepted, c.peer_addr, read_int(c.socket.native_handle(), IPPROTO_TCP, TCP_NODELAY),
                    c.config->network.socket.tcp_nodelay});
    co_return;
  };
  std::optional<korvu::Error> ended;
  asio::co_spawn(ioc_, korvu::inbound::accept_loop(std::move(acceptor), ioc_, *live, guards_, task),
                 [&](std::exception_ptr e, korvu::Error error) {
                   if (e) std::rethrow_exception(e);
                   ended = std::move(error);
                 });

  // The counter is process-wide and earlier tests accept connections too, so only the increase
  // over this value is checked.
  const std::uint64_t before = korvu::inbound::total_accepted_count();
  UniqueFd first = connect_client(port);
  ASSERT_TRUE(run_until(ioc_, [&] { return seen.size() == 1; }));
  // A reload reaches the next accepted socket, not the listener.
  VardelKorvuConfig reloaded = loopback_config();
  reloaded.network.socket.tcp_nodelay = false;
  // The new listen address must not move the already bound listener: the second client still
  // reaches the old port.
  reloaded.network.socket.listen_addr = "127.0.0.1:1";
  live->store(reloaded);
  UniqueFd second = connect_client(port);
  ASSERT_TRUE(run_until(ioc_, [&] { return seen.size() == 2; }));
  EXPECT_FALSE(ended.has_value());

  // Numbers are consecutive and start right after the count read before the first connect.
  EXPECT_EQ(seen[0].total_accepted, before + 1);
  EXPECT_EQ(seen[1].total_accepted, before + 2);
  ASSERT_TRUE(seen[0].peer && seen[1].peer);
  EXPECT_EQ(seen[0].peer->port(), local_port(first.get()));
  EXPECT_EQ(seen[1].peer->port(), local_port(second.get()));
  EXPECT_EQ(seen[0].nodelay, 1);
  EXPECT_TRUE(seen[0].snapshot_nodelay);
  EXPECT_EQ(seen[1].nodelay, 0);
  EXPECT_FALSE(seen[1].snapshot_nodelay);

  const auto accepted = logs_.with_message("[CONNECT] accepted inbound connection");
  ASSERT_EQ(accepted.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(accepted[i].level, korvu::log::Level::Trace);
    EXPECT_EQ(accepted[i].target, "korvu::inbound");
    EXPECT_EQ(accepted[i].field("total_accepted"), std::to_string(before + 1 + i));
    EXPECT_EQ(accepted[i].span_name, "connection");
    EXPECT_EQ(accepted[i].span_field("peer_addr"), "127.0.0.1:" + std::to_string(seen[i].peer->port()));
    // The span declares connection_id, but nothing has filled it in at accept time.
    EXPECT_FALSE(accepted[i].span_field("connection_id").has_value());  // declared, still empty
  }
}

// Admission comes before any work: a refused connection is closed at once, counted
// and logged, and never reaches a task. A trusted front's connections wait for their
// PROXY header to be charged to an address. Both follow reloads.
TEST_F(InboundTest, LimitsRefuseAtAcceptAndTrustedFrontsWaitForTheirHeader) {
  VardelKorvuConfig config = loopback_config();
  config.network.limits = korvu::config::LimitsConfig{};
  config.network.limits->max_connections_per_ip = 1;
  config.network.proxy_protocol = korvu::config::ProxyProtocolConfig{{"127.0.0.2/32"}, std::nullopt};
  auto live = std::make_shared<korvu::LiveConfig>(config);
  tcp::acceptor acceptor = bind(live->load()->network.socket);
  const std::uint16_t port = acceptor.local_endpoint().port();

  std::vector<korvu::inbound::AcceptedConnection> held;
  korvu::inbound::ConnectionTask task = [&held](korvu::inbound::AcceptedConnection c) -> asio::awaitable<void> {
    held.push_back(std::move(c));
    co_return;
  };
  asio::co_spawn(ioc_, korvu::inbound::accept_loop(std::move(acceptor), ioc_, *live, guards_, task),
                 [](std::exception_ptr e, korvu::Error) {
                   if (e) std::rethrow_exception(e);
                 });
  // The rejection metric is global; the test counts only increases over the value it reads here.
  auto& refused = korvu::metrics::metrics().limit_rejections[korvu::metrics::LimitReason::MaxConnectionsPerIp];
  const std::uint64_t refused_before = refused.value();

  UniqueFd first = connect_client(port);
  ASSERT_TRUE(run_until(ioc_, [&] { return held.size() == 1; }));
  EXPECT_TRUE(held[0].ticket);
  EXPECT_FALSE(held[0].proxy_header);

  UniqueFd second = connect_client(port);
  ASSERT_TRUE(run_until(ioc_, [&] { return refused.value() == refused_before + 1; }));
  char byte = 0;
  // recv returning 0 is an orderly close with no bytes sent before it.
  EXPECT_EQ(::recv(second.get(), &byte, 1, 0), 0);  // closed without a word
  const auto line = logs_.find("connection refused by limits");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->field("reason"), "max_connections_per_ip");
  EXPECT_EQ(line->field("peer_addr"), "127.0.0.1:" + std::to_string(local_port(second.get())));

  UniqueFd front_a = connect_client(port, "127.0.0.2");
  // Two connections from the same trusted address are both admitted despite the per-address limit
  // of one, because they are not yet charged to an address.
  UniqueFd front_b = connect_client(port, "127.0.0.2");
  ASSERT_TRUE(run_until(ioc_, [&] { return held.size() == 3; }));
  EXPECT_TRUE(held[1].proxy_header && held[2].proxy_header);
  // The count covers the first client's ticket and the two front connections still held.
  EXPECT_EQ(guards_.limits.connections(), 3u);

  // Without limits nothing is counted; without the list nobody is trusted.
  live->store(loopback_config());
  UniqueFd third = connect_client(port);
  UniqueFd front_c = connect_client(port, "127.0.0.2");
  ASSERT_TRUE(run_until(ioc_, [&] { return held.size() == 5; }));
  EXPECT_FALSE(held[3].ticket || held[4].ticket);
  EXPECT_FALSE(held[4].proxy_header);
  // Destroying the held connections returns their tickets, which brings the count back to zero.
  held.clear();
  EXPECT_EQ(guards_.limits.connections(), 0u);
  EXPECT_EQ(refused.value(), refused_before + 1);
}

TEST_F(InboundTest, ConnectionIsServedWhenItsOptionsFail) {
  UniqueFd client = accept_one_with_refused_options();
  const auto warnings = logs_.with_message("failed to apply inbound socket options");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, korvu::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "korvu::inbound");
  // The socket options fail with the kernel's EINVAL text, yet accept_one_with_refused_options
  // already saw the task run, so the connection was still served.
  EXPECT_EQ(warnings[0].field("error"), "Invalid argument");
}

// The connection span is at INFO for korvu::session: under a WARN filter a warning of
// the accept loop carries no connection fields.
TEST_F(InboundTest, ConnectionSpanFollowsItsLevel) {
  for (const char* filter : {"warn", "warn,korvu::session=info"}) {
    SCOPED_TRACE(filter);
    logs_.clear();
    // Parsed filter applies process-wide; TearDown resets it.
    korvu::log::set_filter(*korvu::log::Filter::parse(filter));
    UniqueFd client = accept_one_with_refused_options();
    const auto warnings = logs_.with_message("failed to apply inbound socket options");
    ASSERT_EQ(warnings.size(), 1u);
    // Under plain "warn" the INFO connection span is disabled, so the warning has no span;
    // enabling korvu::session at info brings the span and its peer_addr back.
    if (std::string_view(filter) == "warn") {
      EXPECT_EQ(warnings[0].span_name, "");
      EXPECT_TRUE(warnings[0].span_fields.empty());
    } else {
      EXPECT_EQ(warnings[0].span_name, "connection");
      EXPECT_EQ(warnings[0].span_field("peer_addr"), "127.0.0.1:" + std::to_string(local_port(client.get())));
    }
  }
}

TEST_F(InboundTest, ABrokenListenerEndsTheLoopWithItsError) {
  // Bound but never listening: accept() answers EINVAL.
  tcp::acceptor acceptor(ioc_);
  acceptor.open(tcp::v4());
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Non-blocking so the accept attempt on the never-listening socket returns EINVAL at once, which
  // the classification treats as a broken listener.
  acceptor.non_blocking(true);
  auto live = std::make_shared<korvu::LiveConfig>(loopback_config());
  korvu::inbound::ConnectionTask task = [](korvu::inbound::AcceptedConnection) -> asio::awaitable<void> { co_return; };
  auto error = run_to_completion(ioc_, korvu::inbound::accept_loop(std::move(acceptor), ioc_, *live, guards_, task));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "Invalid argument");
  // The full chain names both the loop's step and the system call; message() shows only the
  // operating system's text.
  EXPECT_EQ(error->full(), "accept inbound connection: accept4: Invalid argument");
  EXPECT_EQ(error->code().value(), EINVAL);
}

TEST_F(InboundTest, ServeInboundReturnsTheBindError) {
  VardelKorvuConfig config = loopback_config();
  // No port: the address is refused before any socket exists, and serve_inbound returns that
  // error.
  config.network.socket.listen_addr = "127.0.0.1";
  auto live = std::make_shared<korvu::LiveConfig>(config);
  korvu::inbound::ConnectionTask task = [](korvu::inbound::AcceptedConnection) -> asio::awaitable<void> { co_return; };
  auto error = run_to_completion(ioc_, korvu::inbound::serve_inbound(ioc_, *live, guards_, task));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "invalid socket address");
}

TEST_F(InboundTest, LosingARaceClosesTheListener) {
  using namespace asio::experimental::awaitable_operators;
  auto live = std::make_shared<korvu::LiveConfig>(loopback_config());
  korvu::inbound::ConnectionTask task = [](korvu::inbound::AcceptedConnection) -> asio::awaitable<void> { co_return; };
  bool bound = false;
  std::uint16_t port = 0;
  asio::steady_timer shutdown(ioc_);
  // Expiry at the maximum time point means the wait only completes when cancelled.
  shutdown.expires_at(asio::steady_timer::time_point::max());
  std::optional<std::size_t> winner;
  auto run = [&]() -> asio::awaitable<void> {
    // The || operator completes with whichever side finishes first and cancels the other; index 1
    // means the timer won.
    auto r = co_await (korvu::inbound::serve_inbound(ioc_, *live, guards_, task) ||
                          shutdown.async_wait(asio::as_tuple(asio::use_awaitable)));
    winner = r.index();
  };
  asio::co_spawn(ioc_, run(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ASSERT_TRUE(run_until(ioc_, [&] {
    const auto lines = logs_.with_message("bound listener to socket address");
    if (lines.empty()) return false;
    const std::string addr = *lines[0].field("listen_addr");
    // serve_inbound binds its own listener, so its port is taken from the text after the last
    // colon of the logged listen address.
    port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    // Assigns and returns true in one step, so the predicate also records success.
    return bound = true;
  }));
  ASSERT_TRUE(bound);
  shutdown.cancel();  // the "signal": its wait completes first (as aborted, without throwing)
  ASSERT_TRUE(run_until(ioc_, [&] { return winner.has_value(); }));
  EXPECT_EQ(*winner, 1u);

  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connect shows the losing serve_inbound closed its listener instead of leaving it
  // bound.
  EXPECT_NE(::connect(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
}

// ---- descriptor exhaustion ----------------------------------------------------------

int highest_open_fd() {
  int highest = -1;
  DIR* dir = ::opendir("/proc/self/fd");
  // Without /proc the highest descriptor is unknown, and 1023 is returned in its place.
  if (dir == nullptr) return 1023;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries; the descriptor opendir itself uses is listed too and can
    // count as the highest.
    if (entry->d_name[0] != '.') highest = std::max(highest, std::atoi(entry->d_name));
  }
  ::closedir(dir);
  return highest;
}

// Lowers the soft RLIMIT_NOFILE and fills every free descriptor below it; the
// destructor frees them and restores the limit.
class DescriptorExhaustion {
 public:
  explicit DescriptorExhaustion(int spare_fd) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    // The new soft limit leaves about 16 free slots above the current highest descriptor, few
    // enough to fill quickly.
    lowered.rlim_cur = static_cast<rlim_t>(highest_open_fd() + 16);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    // Each dup takes the lowest free descriptor; the loop ends at the first failure, and only
    // EMFILE counts as the table being full.
    while (ok_) {
      const int fd = ::dup(spare_fd);
      if (fd < 0) {
        full_ = errno == EMFILE;
        break;
      }
      fillers_.push_back(fd);
    }
  }
  ~DescriptorExhaustion() { release(); }
  // True only if the limit was lowered and the filling stopped on EMFILE, not on some other error.
  bool ok() const { return ok_ && full_; }
  void release() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    // Fillers are closed before the limit is restored; ok_ is cleared so the destructor does not
    // restore it a second time.
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    ok_ = false;
  }

 private:
  rlimit saved_{};
  bool ok_ = false;
  bool full_ = false;
  std::vector<int> fillers_;
};

TEST_F(InboundTest, DescriptorExhaustionBacksOffAndRecovers) {
  auto live = std::make_shared<korvu::LiveConfig>(loopback_config());
  tcp::acceptor acceptor = bind(live->load()->network.socket);
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::vector<std::uint16_t> served_peers;
  korvu::inbound::ConnectionTask task = [&](korvu::inbound::AcceptedConnection c) -> asio::awaitable<void> {
    served_peers.push_back(c.peer_addr ? c.peer_addr->port() : 0);
    co_return;
  };
  std::optional<korvu::Error> ended;
  asio::co_spawn(ioc_, korvu::inbound::accept_loop(std::move(acceptor), ioc_, *live, guards_, task),
                 [&](std::exception_ptr e, korvu::Error error) {
                   if (e) std::rethrow_exception(e);
                   ended = std::move(error);
                 });

  // One connection served first: it also lets the sanitizers' type-check caches
  // fill while they can still open descriptors of their own.
  UniqueFd warm_up = connect_client(port);
  ASSERT_TRUE(run_until(ioc_, [&] { return served_peers.size() == 1; }));
  served_peers.clear();

  // The client socket exists before the table fills; connecting needs no new descriptor.
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  {
    DescriptorExhaustion exhausted(client.get());
    ASSERT_TRUE(exhausted.ok()) << "could not exhaust descriptors";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Accepting now fails with EMFILE; two or more warnings show the loop backs off and retries
    // instead of ending.
    ASSERT_TRUE(run_until(ioc_, [&] { return logs_.with_message("accept failed, backing off").size() >= 2; }));
    EXPECT_TRUE(served_peers.empty());
    EXPECT_FALSE(ended.has_value());
  }
  ASSERT_TRUE(run_until(ioc_, [&] { return served_peers.size() == 1; }));
  // The connection served after recovery is exactly the one queued during exhaustion.
  EXPECT_EQ(served_peers[0], local_port(client.get()));
  EXPECT_FALSE(ended.has_value());

  const auto warnings = logs_.with_message("accept failed, backing off");
  EXPECT_EQ(warnings[0].level, korvu::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "korvu::inbound");
  EXPECT_EQ(warnings[0].field("error"), "Too many open files");
}

}  // namespace
