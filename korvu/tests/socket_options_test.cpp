/*
 * Exercises the socket-tuning functions in korvu::network on real loopback sockets. Each test
 * builds a NetworkSocketConfig and applies it to a freshly connected pair or a new listener. It
 * then reads the kernel's values back with getsockopt and checks the lines captured in logs_.
 * Every case gets its own sockets, so an option set in one case cannot carry into the next. The
 * Multipath TCP fallback runs in a forked child with its own network namespace, and the outbound
 * tests drive the connect coroutine on a local io_context until it finishes.
 */
#include "korvu/network/socket_options.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "korvu/log.hpp"
#include "korvu/network/connect.hpp"
#include "support/log_capture.hpp"

namespace {

using korvu::config::NetworkSocketConfig;
using korvu::UniqueFd;

class SocketOptionsTest : public ::testing::Test {
 protected:
  // Puts back a default-constructed log filter after every test.
  void TearDown() override { korvu::log::set_filter(korvu::log::Filter()); }
  // Collects every log line emitted while the test runs; tests select lines by message text.
  korvu::testing::LogCapture logs_;
};

// ---- socket helpers ---------------------------------------------------------------

sockaddr_in loopback_v4(std::uint16_t port = 0) {
  // Zero-initialised so sin_zero is clear. Port 0 lets the kernel pick a free port at bind time,
  // and both port and address go into network byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Reads back the port the kernel assigned after a bind to port 0, converted to host order; a
// failed getsockname is recorded as a non-fatal failure.
std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  return ntohs(a.sin_port);
}

// Starts at -1 so a failed getsockopt, already reported with its level and option, shows up as -1
// rather than as a plausible option value.
int read_int(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0) << "getsockopt " << level << "/" << name;
  return value;
}

// A connected loopback pair; `server` is the accepted end.
struct LoopbackPair {
  UniqueFd listener;
  UniqueFd client;
  UniqueFd server;
};

// Binds a listener to an ephemeral loopback port and writes the chosen port back into addr. It
// then connects a blocking client and accepts it. The connect returns before accept because the
// kernel completes the handshake into the backlog. Failures are recorded but not fatal, so a
// broken pair surfaces as an invalid server descriptor and failing option checks.
LoopbackPair make_pair() {
  LoopbackPair p;
  p.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto addr = loopback_v4();
  EXPECT_EQ(::bind(p.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(p.listener.get(), 4), 0);
  addr.sin_port = htons(bound_port(p.listener.get()));
  p.client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(p.client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  p.server.reset(::accept4(p.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(p.server.valid());
  return p;
}

// Keep-alive values a socket has before anyone sets them: idle and interval in seconds, and a
// probe count.
struct KeepaliveDefaults {
  int idle;
  int interval;
  int count;
};

// Read off a brand-new, unconnected socket, so cases that expect tuning to be left alone compare
// against this machine's defaults rather than fixed numbers.
KeepaliveDefaults kernel_keepalive_defaults() {
  UniqueFd fresh(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return {read_int(fresh.get(), IPPROTO_TCP, TCP_KEEPIDLE), read_int(fresh.get(), IPPROTO_TCP, TCP_KEEPINTVL),
          read_int(fresh.get(), IPPROTO_TCP, TCP_KEEPCNT)};
}

// ---- per-connection options -------------------------------------------------------

TEST_F(SocketOptionsTest, StreamOptionsReadBackPerConfiguration) {
  // Read once before the loop; every row that leaves keep-alive tuning untouched compares against
  // these values.
  const KeepaliveDefaults kernel = kernel_keepalive_defaults();
  // Each row edits a default config and lists what the accepted socket must report afterwards: 1
  // or 0 for the boolean options, seconds and a probe count for keep-alive, and the raw IP_TOS
  // byte.
  struct Case {
    const char* name;
    std::function<void(NetworkSocketConfig&)> edit;
    int nodelay;
    int keepalive;
    int idle;
    int interval;
    int count;
    int tos;
  };
  // The first row pins the defaults: nodelay and keepalive on, 30 s idle, 5 s interval, 3 probes,
  // ToS 184. A keepalive_secs of 0 or absent, or keepalive off, leaves all three keep-alive values
  // at the kernel's. A zero interval or an absent retry count falls back for that one field only.
  const Case cases[] = {
      {"defaults", [](NetworkSocketConfig&) {}, 1, 1, 30, 5, 3, 184},
      {"nodelay false is set to 0", [](NetworkSocketConfig& c) { c.tcp_nodelay = false; }, 0, 1, 30, 5, 3, 184},
      {"keepalive_secs 0 keeps kernel tuning",
       [](NetworkSocketConfig& c) { c.keepalive_secs = 0; }, 1, 1, kernel.idle, kernel.interval, kernel.count, 184},
      {"keepalive_secs absent keeps kernel tuning",
       [](NetworkSocketConfig& c) { c.keepalive_secs.reset(); }, 1, 1, kernel.idle, kernel.interval, kernel.count,
       184},
      {"keepalive off is set to 0 and ignores tuning",
       [](NetworkSocketConfig& c) { c.tcp_keepalive = false; }, 1, 0, kernel.idle, kernel.interval, kernel.count,
       184},
      {"interval 0 with secs 30",
       [](NetworkSocketConfig& c) { c.keepalive_interval_secs = 0; }, 1, 1, 30, kernel.interval, 3, 184},
      {"retries absent",
       [](NetworkSocketConfig& c) { c.keepalive_retries.reset(); }, 1, 1, 30, 5, kernel.count, 184},
      {"ip_tos absent leaves 0", [](NetworkSocketConfig& c) { c.ip_tos.reset(); }, 1, 1, 30, 5, 3, 0},
      {"ip_tos 0x20", [](NetworkSocketConfig& c) { c.ip_tos = 0x20; }, 1, 1, 30, 5, 3, 0x20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkSocketConfig config;
    c.edit(config);
    // A fresh pair per row, so options from an earlier row cannot carry over.
    LoopbackPair pair = make_pair();
    const int fd = pair.server.get();
    auto r = korvu::network::apply_stream_options(fd, config);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(read_int(fd, IPPROTO_TCP, TCP_NODELAY), c.nodelay);
    EXPECT_EQ(read_int(fd, SOL_SOCKET, SO_KEEPALIVE), c.keepalive);
    EXPECT_EQ(read_int(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(read_int(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    EXPECT_EQ(read_int(fd, IPPROTO_TCP, TCP_KEEPCNT), c.count);
    EXPECT_EQ(read_int(fd, IPPROTO_IP, IP_TOS), c.tos);
  }
  // Checked once after the loop, since logs_ is not cleared between rows: no row may have hit the
  // ToS failure path.
  EXPECT_TRUE(logs_.with_message("failed to set socket ToS").empty());
}

// Runs once with quickack on and once off. After the first apply and a manual clear of
// TCP_QUICKACK, reapply_stream_options must set it to the configured value again. Nodelay and the
// default 30 s keep-alive idle must still read as first set.
TEST_F(SocketOptionsTest, ReapplyingArmsQuickAckAgainAndLeavesTheRestAsTheyWere) {
  for (bool quickack : {true, false}) {
    SCOPED_TRACE(quickack ? "quickack on" : "quickack off");
    NetworkSocketConfig config;
    config.tcp_quickack = quickack;
    LoopbackPair pair = make_pair();
    const int fd = pair.server.get();
    ASSERT_TRUE(korvu::network::apply_stream_options(fd, config).ok());
    // The kernel's own switch back to delayed ACKs.
    const int off = 0;
    ASSERT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off), 0);
    auto r = korvu::network::reapply_stream_options(fd, config);
    ASSERT_TRUE(r.ok()) << r.error().full();
    // With quickack off, the expected 0 equals the cleared state, so that pass only shows
    // reapplying does not turn it on.
    EXPECT_EQ(read_int(fd, IPPROTO_TCP, TCP_QUICKACK), quickack ? 1 : 0);
    EXPECT_EQ(read_int(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(read_int(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  }
}

TEST_F(SocketOptionsTest, BufferSizesPassTheLow32Bits) {
  NetworkSocketConfig config;
  // (1 << 32) + 65536 = 4295032832, whose low 32 bits are 65536, the same value the send buffer
  // asks for directly.
  config.recv_buffer_size = (std::uint64_t{1} << 32) + 65536;
  config.send_buffer_size = 65536;
  LoopbackPair pair = make_pair();
  auto r = korvu::network::apply_stream_options(pair.server.get(), config);
  ASSERT_TRUE(r.ok()) << r.error().full();
  // Linux doubles the requested size for its bookkeeping.
  EXPECT_EQ(read_int(pair.server.get(), SOL_SOCKET, SO_RCVBUF), 2 * 65536);
  EXPECT_EQ(read_int(pair.server.get(), SOL_SOCKET, SO_SNDBUF), 2 * 65536);
}

TEST_F(SocketOptionsTest, OversizedKeepaliveIsCappedAndTheFirstFatalErrorStopsTheSequence) {
  // Without the cap the low bits (5) would pass; capped at INT32_MAX the kernel
  // refuses it, and nothing after the keep-alive step is applied.
  NetworkSocketConfig config;
  // 2^32 + 5 = 4294967301, which does not fit in an int.
  config.keepalive_secs = (std::uint64_t{1} << 32) + 5;
  config.ip_tos = 0x20;
  LoopbackPair pair = make_pair();
  auto r = korvu::network::apply_stream_options(pair.server.get(), config);
  ASSERT_FALSE(r.ok());
  // message() holds only the system error text, full() prefixes the failing option, and code()
  // carries the raw errno.
  EXPECT_EQ(r.error().message(), "Invalid argument");
  EXPECT_EQ(r.error().full(), "setsockopt TCP_KEEPIDLE: Invalid argument");
  EXPECT_EQ(r.error().code().value(), EINVAL);
  // The configured ip_tos of 0x20 was never applied, so the socket keeps 0.
  EXPECT_EQ(read_int(pair.server.get(), IPPROTO_IP, IP_TOS), 0);
}

// ---- listener ---------------------------------------------------------------------

TEST_F(SocketOptionsTest, ListenerFastOpenAndCongestionControl) {
  // fastopen_queue is what TCP_FASTOPEN reads back on the listener, 0 when Fast Open is off.
  struct Case {
    const char* name;
    std::function<void(NetworkSocketConfig&)> edit;
    int fastopen_queue;
    const char* warning;  // expected WARN message, or nullptr
  };
  // An absent queue size reads back as 1024. An unknown congestion algorithm does not fail
  // open_listener; it logs exactly one warning carrying the kernel's ENOENT text.
  const Case cases[] = {
      {"queue 1024 when absent", [](NetworkSocketConfig&) {}, 1024, nullptr},
      {"configured queue", [](NetworkSocketConfig& c) { c.tcp_fastopen_queue = 64; }, 64, nullptr},
      {"fast open off", [](NetworkSocketConfig& c) { c.tcp_fastopen = false; }, 0, nullptr},
      {"unknown algorithm warns",
       [](NetworkSocketConfig& c) { c.congestion_control = "no-such-algorithm"; }, 1024,
       "failed to set TCP_CONGESTION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per row because each row counts the congestion warning and the bound-listener line
    // and expects exactly one or none.
    logs_.clear();
    NetworkSocketConfig config;
    config.multipath_tcp = false;
    c.edit(config);
    const auto addr = loopback_v4();
    auto fd = korvu::network::open_listener(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, config);
    ASSERT_TRUE(fd.ok()) << fd.error().full();
    EXPECT_EQ(read_int(fd->get(), IPPROTO_TCP, TCP_FASTOPEN), c.fastopen_queue);
    // SO_ACCEPTCONN of 1 shows open_listener has already called listen.
    EXPECT_EQ(read_int(fd->get(), SOL_SOCKET, SO_ACCEPTCONN), 1);
    const auto warnings = logs_.with_message("failed to set TCP_CONGESTION");
    if (c.warning != nullptr) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].level, korvu::log::Level::Warn);
      EXPECT_EQ(warnings[0].target, "korvu::network::linux");
      EXPECT_EQ(warnings[0].field("algorithm"), "no-such-algorithm");
      EXPECT_EQ(warnings[0].field("error"), "No such file or directory");
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    const auto bound = logs_.with_message("bound listener to socket address");
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0].target, "korvu::network");
    // The logged address must carry the port the kernel chose, read back from the listener itself.
    EXPECT_EQ(bound[0].field("listen_addr"), "127.0.0.1:" + std::to_string(bound_port(fd->get())));
    EXPECT_EQ(bound[0].field("multipath_tcp"), "false");
  }
}

// Expects the kernel to accept reno. The name is read back through TCP_CONGESTION into a zeroed
// buffer, so it stays NUL-terminated for the comparison.
TEST_F(SocketOptionsTest, KnownCongestionAlgorithmIsSetOnListener) {
  NetworkSocketConfig config;
  config.congestion_control = "reno";
  const auto addr = loopback_v4();
  auto fd = korvu::network::open_listener(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, config);
  ASSERT_TRUE(fd.ok()) << fd.error().full();
  char name[32] = {};
  socklen_t len = sizeof name;
  ASSERT_EQ(::getsockopt(fd->get(), IPPROTO_TCP, TCP_CONGESTION, name, &len), 0);
  EXPECT_STREQ(name, "reno");
  const auto debug = logs_.with_message("set congestion control algorithm");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].field("algorithm"), "reno");
  // On a listener the debug line carries no direction field; the outbound path adds
  // direction=outbound.
  EXPECT_FALSE(debug[0].field("direction").has_value());
}

// The 4-byte interface name and the 5-byte algorithm name hold NUL bytes a C string would stop at.
// open_listener and start_outbound_connect must both refuse them with a message naming the field.
TEST_F(SocketOptionsTest, NulBytesInNamesAreRefusedBeforeAnySystemCall) {
  const auto addr = loopback_v4();
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  NetworkSocketConfig with_interface;
  // Constructing with an explicit length keeps the NUL and the bytes after it in the string.
  with_interface.bind_interface = std::string("lo\0x", 4);
  NetworkSocketConfig with_algorithm;
  with_algorithm.congestion_control = std::string("reno\0", 5);

  auto listener = korvu::network::open_listener(sa, sizeof addr, with_interface);
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error().message(), "bind_interface contains null byte");
  EXPECT_EQ(listener.error().code(), std::errc::invalid_argument);
  auto outbound = korvu::network::start_outbound_connect(sa, sizeof addr, with_interface, with_interface.multipath_tcp);
  ASSERT_FALSE(outbound.ok());
  EXPECT_EQ(outbound.error().message(), "bind_interface contains null byte");

  listener = korvu::network::open_listener(sa, sizeof addr, with_algorithm);
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error().message(), "congestion_control contains null byte");
  outbound = korvu::network::start_outbound_connect(sa, sizeof addr, with_algorithm, with_algorithm.multipath_tcp);
  ASSERT_FALSE(outbound.ok());
  EXPECT_EQ(outbound.error().message(), "congestion_control contains null byte");
}

TEST_F(SocketOptionsTest, ListenerBindsToDeviceAndLogsIt) {
  NetworkSocketConfig config;
  config.bind_interface = "lo";
  config.multipath_tcp = false;
  const auto addr = loopback_v4();
  auto fd = korvu::network::open_listener(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, config);
  // Binding to a device needs privilege the runner may lack; EPERM skips the test instead of
  // failing it.
  if (!fd.ok() && fd.error().code().value() == EPERM) GTEST_SKIP() << "SO_BINDTODEVICE needs CAP_NET_RAW";
  ASSERT_TRUE(fd.ok()) << fd.error().full();
  // IFNAMSIZ bounds interface names, so the zeroed buffer holds the name plus its terminator.
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  ASSERT_EQ(::getsockopt(fd->get(), SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  EXPECT_STREQ(name, "lo");
  const auto debug = logs_.with_message("bound socket to network interface");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].field("interface"), "lo");
}

// ---- Multipath TCP ----------------------------------------------------------------

int socket_protocol(int fd) { return read_int(fd, SOL_SOCKET, SO_PROTOCOL); }

// The outcome depends on the running kernel. Either the fallback warning was logged and the socket
// is plain TCP, or it is MPTCP and the enabled line appears once. The descriptor must be
// close-on-exec either way, and an IPv6 socket without multipath must be plain TCP.
TEST_F(SocketOptionsTest, MultipathSocketOnThisKernel) {
  auto fd = korvu::network::create_stream_socket(AF_INET, true);
  ASSERT_TRUE(fd.ok()) << fd.error().full();
  const bool fell_back = !logs_.with_message("multipath tcp unavailable on this kernel, falling back to tcp").empty();
  if (fell_back) {
    EXPECT_EQ(socket_protocol(fd->get()), IPPROTO_TCP);
  } else {
    EXPECT_EQ(socket_protocol(fd->get()), korvu::network::kIpprotoMptcp);
    EXPECT_EQ(logs_.with_message("multipath tcp enabled").size(), 1u);
  }
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);

  auto plain = korvu::network::create_stream_socket(AF_INET6, false);
  ASSERT_TRUE(plain.ok()) << plain.error().full();
  EXPECT_EQ(socket_protocol(plain->get()), IPPROTO_TCP);
}

// Exit codes of the forked child below.
constexpr int kChildPassed = 0;
// The parent turns this exit code into a skip; it is kept apart from the child's check failures,
// which return 1 to 4.
constexpr int kChildCannotDisableMptcp = 77;

// Runs only in the forked child. unshare gives it a private network namespace, where writing 0 to
// the MPTCP sysctl affects no other process. Any setup step failing returns
// kChildCannotDisableMptcp. Each failed check returns its own code, so the parent's exit status
// shows which check broke.
int child_with_mptcp_disabled(const korvu::testing::LogCapture& logs) {
  if (::unshare(CLONE_NEWNET) != 0) return kChildCannotDisableMptcp;
  const int sysctl = ::open("/proc/sys/net/mptcp/enabled", O_WRONLY | O_CLOEXEC);
  if (sysctl < 0) return kChildCannotDisableMptcp;
  const bool disabled = ::write(sysctl, "0", 1) == 1;
  ::close(sysctl);
  if (!disabled) return kChildCannotDisableMptcp;

  auto fd = korvu::network::create_stream_socket(AF_INET, true);
  if (!fd.ok()) return 1;
  int protocol = -1;
  socklen_t len = sizeof protocol;
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_TCP) return 2;
  const auto warnings = logs.with_message("multipath tcp unavailable on this kernel, falling back to tcp");
  if (warnings.size() != 1 || warnings[0].level != korvu::log::Level::Warn ||
      warnings[0].target != "korvu::network::socket" || warnings[0].field("error") != "Protocol not available") {
    return 3;
  }
  if (!logs.with_message("multipath tcp enabled").empty()) return 4;
  return kChildPassed;
}

TEST_F(SocketOptionsTest, MultipathFallsBackToTcpWhereTheKernelRefusesIt) {
  // MPTCP is switched off in a network namespace of a forked child, so that the
  // kernel answers ENOPROTOOPT just for this test.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _exit skips destructors and atexit handlers, so the child's copy of the test framework does
  // not run teardown or report results.
  if (pid == 0) ::_exit(child_with_mptcp_disabled(logs_));
  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls with WNOHANG every 10 ms instead of blocking, so a hung child ends in a failure after 20
  // s rather than stalling the run.
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Past the deadline the child is killed and then reaped, so no zombie is left behind.
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "child did not finish";
  }
  // A child that died from a signal fails here instead of being read as an exit code.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kChildCannotDisableMptcp) GTEST_SKIP() << "cannot disable MPTCP in a namespace here";
  EXPECT_EQ(WEXITSTATUS(status), kChildPassed);
}

// ---- outbound -----------------------------------------------------------------------

template <class T>
T run_to_completion(boost::asio::io_context& ioc, boost::asio::awaitable<T> task) {
  // Wraps the task in a coroutine that stores its value and spawns it with a handler that rethrows
  // any exception out of run_for. The context then runs for at most 10 s. If no value arrived, the
  // test fails and a T built from an Error is returned, so T must be constructible from
  // korvu::Error.
  std::optional<T> result;
  auto body = [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); };
  boost::asio::co_spawn(ioc, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run_for(std::chrono::seconds(10));
  if (!result) {
    ADD_FAILURE() << "task did not complete";
    return T(korvu::Error("task did not complete"));
  }
  return std::move(*result);
}

// Nodelay off and reno are chosen so the checks can tell the outbound options came from this
// config; idle 30 is the default. TCP_FASTOPEN_CONNECT only has effect if set before connect.
// O_NONBLOCK on the returned socket is also checked.
TEST_F(SocketOptionsTest, OutboundConnectIsTunedBeforeAndAfterConnecting) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto addr = loopback_v4();
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  const boost::asio::ip::tcp::endpoint target(boost::asio::ip::address_v4::loopback(), bound_port(listener.get()));

  NetworkSocketConfig config;
  config.tcp_nodelay = false;
  config.congestion_control = "reno";
  boost::asio::io_context ioc;
  auto socket = run_to_completion(ioc, korvu::network::connect_outbound(ioc.get_executor(), target, config));
  ASSERT_TRUE(socket.ok()) << socket.error().full();
  const int fd = socket->native_handle();
  EXPECT_EQ(read_int(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(read_int(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(read_int(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT), 1);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(logs_.with_message("TCP Fast Open Connect enabled on outbound socket").size(), 1u);
  const auto congestion = logs_.with_message("set congestion control algorithm");
  ASSERT_EQ(congestion.size(), 1u);
  EXPECT_EQ(congestion[0].field("direction"), "outbound");
}

TEST_F(SocketOptionsTest, OutboundConnectReportsARefusedConnection) {
  // A bound socket that does not listen: connecting to its port is refused.
  UniqueFd closed(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto addr = loopback_v4();
  ASSERT_EQ(::bind(closed.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const boost::asio::ip::tcp::endpoint target(boost::asio::ip::address_v4::loopback(), bound_port(closed.get()));

  NetworkSocketConfig config;
  config.tcp_fastopen = false;  // with Fast Open Connect the refusal would surface on the first write
  boost::asio::io_context ioc;
  auto socket = run_to_completion(ioc, korvu::network::connect_outbound(ioc.get_executor(), target, config));
  ASSERT_FALSE(socket.ok());
  // message() holds the errno text alone, full() prefixes the failing call, and code() holds
  // ECONNREFUSED.
  EXPECT_EQ(socket.error().message(), "Connection refused");
  EXPECT_EQ(socket.error().full(), "connect: Connection refused");
  EXPECT_EQ(socket.error().code().value(), ECONNREFUSED);
}

}  // namespace
