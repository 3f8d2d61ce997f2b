// The kernel relay engines beyond the common relay suite: every fallback (io_uring
// worker that cannot start, full queue, job dropped unanswered; splice pipes that
// cannot be created; a splice flow that stalls and goes on as a plain copy), the
// runtime's teardown ending running relays, and 2,000 connections relayed at once in
// each mode.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "korvu/config.hpp"
#include "korvu/unique_fd.hpp"
#include "korvu/relay/io_uring.hpp"
#include "korvu/relay/relay.hpp"
#include "korvu/relay/splice.hpp"
#include "korvu/runtime/spawn_blocking.hpp"
#include "korvu/session/session.hpp"
#include "loopback.hpp"
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using korvu::Result;
using korvu::UniqueFd;
using korvu::relay::RelayCounters;
using korvu::relay::RelayTraffic;
using korvu::testing::LogCapture;
using korvu::testing::LogLine;
using korvu::testing::pattern;
using korvu::testing::recv_to_eof;
using korvu::testing::send_all;

constexpr auto kWait = std::chrono::seconds(30);  // upper bound of every wait
constexpr std::size_t kBufferSize = 65536;
constexpr std::string_view kImpTarget = "korvu::relay::linux::imp";
constexpr std::string_view kIoUringFallbackWarn =
    "[CONNECT/RELAY] io_uring relay unavailable, falling back to async relay";
constexpr std::string_view kSpliceUnstableWarn = "splice path is unstable for this flow, falling back to standard copy";

// Waits (bounded) until `ready` holds, checking every few milliseconds.
bool eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

using RunRelay = std::function<awaitable<Result<RelayTraffic>>(tcp::socket client, tcp::socket upstream,
                                                                RelayCounters counters, korvu::log::Span span)>;

// One relayed connection: the relay's two sockets go to `run`; the test drives the
// player's end and the upstream server's end (blocking, 20 s time-outs).
struct Connection {
  UniqueFd player;
  UniqueFd server;
  std::shared_ptr<korvu::session::SessionCells> cells = std::make_shared<korvu::session::SessionCells>();
  std::shared_ptr<std::optional<Result<RelayTraffic>>> result =
      std::make_shared<std::optional<Result<RelayTraffic>>>();
};

// Sends `up` from the player and `down` from the server, each followed by a half-close,
// and checks that each side receives exactly the other side's bytes.
std::future<bool> exchange(const Connection& c, std::string up, std::string down) {
  const int player = c.player.get();
  const int server = c.server.get();
  return std::async(std::launch::async, [player, server, up = std::move(up), down = std::move(down)] {
    auto player_sends = std::async(std::launch::async, [&] {
      bool ok = send_all(player, up);
      ::shutdown(player, SHUT_WR);
      return ok;
    });
    auto server_sends = std::async(std::launch::async, [&] {
      bool ok = send_all(server, down);
      ::shutdown(server, SHUT_WR);
      return ok;
    });
    auto server_gets = std::async(std::launch::async, [&] { return recv_to_eof(server); });
    std::optional<std::string> player_got = recv_to_eof(player);
    const bool sends_ok = player_sends.get() & server_sends.get();
    return sends_ok && server_gets.get() == up && player_got == down;
  });
}

class EngineHarness {
 public:
  EngineHarness() {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
  }

  // `before_connect` tunes the test's own socket of each pair before it connects.
  Connection start(const RunRelay& run, const std::function<void(int)>& tune_server_end = {},
                   const std::function<void(tcp::socket&)>& tune_relay_upstream = {}) {
    Connection c;
    auto [client_end, player] = connected_pair({});
    auto [upstream_end, server] = connected_pair(tune_server_end);
    if (tune_relay_upstream) tune_relay_upstream(upstream_end);
    c.player = std::move(player);
    c.server = std::move(server);
    asio::co_spawn(asio::make_strand(ioc_),
                   store(run, std::move(client_end), std::move(upstream_end), RelayCounters::of(c.cells), span_,
                         c.result),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
    return c;
  }

  // Drives the io_context on this thread until `c`'s relay has returned, while
  // `pending` (if any) has not finished.
  Result<RelayTraffic> finish(Connection& c) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!c.result->has_value() && std::chrono::steady_clock::now() < deadline) {
      ioc_.restart();
      ioc_.run_one_for(std::chrono::milliseconds(20));
    }
    if (!c.result->has_value()) return korvu::Error("relay did not return in time");
    return std::move(**c.result);
  }

  asio::io_context& context() { return ioc_; }
  const korvu::log::Span& span() const { return span_; }

 private:
  static awaitable<void> store(RunRelay run, tcp::socket client, tcp::socket upstream, RelayCounters counters,
                               korvu::log::Span span, std::shared_ptr<std::optional<Result<RelayTraffic>>> out) {
    *out = co_await run(std::move(client), std::move(upstream), std::move(counters), std::move(span));
  }

  std::pair<tcp::socket, UniqueFd> connected_pair(const std::function<void(int)>& tune) {
    UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (tune) tune(peer.get());
    const tcp::endpoint at = acceptor_.local_endpoint();
    EXPECT_EQ(::connect(peer.get(), at.data(), static_cast<socklen_t>(at.size())), 0);
    tcp::socket relay_end = acceptor_.accept();
    timeval tv{20, 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return {std::move(relay_end), std::move(peer)};
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  korvu::log::Span span_ = korvu::log::Span::create("connection", {{"connection_id", "KRVU-8"}});
};

RunRelay io_uring_on(korvu::relay::IoUringWorker& worker) {
  return [&worker](tcp::socket client, tcp::socket upstream, RelayCounters counters, korvu::log::Span span) {
    return korvu::relay::io_uring_relay(std::move(client), std::move(upstream), kBufferSize, std::move(counters),
                                        std::move(span), worker);
  };
}

awaitable<Result<RelayTraffic>> run_splice(tcp::socket client, tcp::socket upstream, RelayCounters counters,
                                           korvu::log::Span span) {
  return korvu::relay::splice_relay(std::move(client), std::move(upstream), kBufferSize, std::move(counters),
                                    std::move(span));
}

// Runs `c`'s exchange to completion with the harness and checks the totals.
void expect_carried(EngineHarness& h, Connection& c, std::size_t up, std::size_t down, std::uint8_t seed) {
  std::future<bool> peers = exchange(c, pattern(up, seed), pattern(down, seed + 1));
  Result<RelayTraffic> result = h.finish(c);
  ASSERT_TRUE(result.ok()) << result.error().full();
  EXPECT_EQ(*result, (RelayTraffic{up, down}));
  ASSERT_EQ(peers.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(peers.get());
  EXPECT_EQ(c.cells->upload.load(), up);
  EXPECT_EQ(c.cells->download.load(), down);
}

// ---- io_uring fallbacks ---------------------------------------------------------------------

struct InitFailureCase {
  const char* name;
  int err;                  // what the ring set-up fails with; 0: it is never reached
  std::size_t thread_stack;  // a stack no thread can get makes the worker thread fail to start
  int setup_attempts;
};

// A kernel without io_uring (ENOSYS), one that forbids it (EPERM), or a worker thread
// that cannot start: the first relay starts the worker, which fails; that relay and
// every later one is carried by the standard copy, and the worker is never started
// again.
TEST(IoUringFallback, FailedStartIsKeptAndEveryRelayIsCarriedByTheStandardCopy) {
  for (const InitFailureCase c : {InitFailureCase{"ENOSYS", ENOSYS, korvu::kThreadStack, 1},
                                  InitFailureCase{"EPERM", EPERM, korvu::kThreadStack, 1},
                                  InitFailureCase{"thread cannot start", 0, std::size_t{1} << 46, 0}}) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    korvu::relay::IoUringWorkerOptions options;
    options.before_ring_setup = [err = c.err] { return -err; };
    options.thread_stack = c.thread_stack;
    korvu::relay::IoUringWorker worker(options);
    EngineHarness h;
    for (std::uint8_t round = 0; round < 2; ++round) {
      Connection conn = h.start(io_uring_on(worker));
      expect_carried(h, conn, 100'000 + round, 70'000, round);
    }
    EXPECT_EQ(korvu::relay::testing::io_uring_setup_attempts(worker), c.setup_attempts);

    auto warns = logs.with_message(kIoUringFallbackWarn);
    ASSERT_EQ(warns.size(), 2u);
    for (const LogLine& warn : warns) {
      EXPECT_EQ(warn.level, korvu::log::Level::Warn);
      EXPECT_EQ(warn.target, kImpTarget);
      EXPECT_EQ(warn.field("error"), "shared io_uring worker failed to initialize");
      EXPECT_EQ(warn.span_field("connection_id"), "KRVU-8");
    }
    EXPECT_EQ(logs.with_message("[CONNECT/RELAY] falling back to standard-copy relay").size(), 2u);
    EXPECT_TRUE(logs.with_message("[CONNECT/RELAY] starting io-uring relay").empty());
  }
}

// With the queue full the next relay is not made to wait: it is carried by the standard
// copy at once, while the queued ones run as soon as the worker takes them in.
TEST(IoUringFallback, FullQueueSendsTheNextRelayToTheStandardCopy) {
  LogCapture logs;
  korvu::relay::IoUringWorkerOptions options;
  options.queue_capacity = 2;
  korvu::relay::IoUringWorker worker(options);
  korvu::relay::testing::pause_io_uring_intake(worker, true);
  EngineHarness h;
  Connection first = h.start(io_uring_on(worker));
  Connection second = h.start(io_uring_on(worker));
  ASSERT_TRUE(eventually([&] {
    h.context().poll();
    return korvu::relay::testing::io_uring_queued_jobs(worker) == 2;
  }));

  Connection third = h.start(io_uring_on(worker));
  expect_carried(h, third, 300'000, 200'000, 3);
  auto warns = logs.with_message(kIoUringFallbackWarn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("error"), "shared io_uring worker queue is full");
  EXPECT_FALSE(first.result->has_value());
  EXPECT_FALSE(second.result->has_value());

  korvu::relay::testing::pause_io_uring_intake(worker, false);
  expect_carried(h, first, 123'456, 65'432, 1);
  expect_carried(h, second, 1, 2, 2);
  EXPECT_EQ(logs.with_message("[CONNECT/RELAY] starting io-uring relay").size(), 2u);
  EXPECT_EQ(logs.with_message(kIoUringFallbackWarn).size(), 1u);
}

// A worker that goes away with a job still queued drops it unanswered: the connection
// is carried by the standard copy instead of hanging.
TEST(IoUringFallback, JobDroppedUnansweredIsCarriedByTheStandardCopy) {
  LogCapture logs;
  EngineHarness h;
  auto worker = std::make_unique<korvu::relay::IoUringWorker>();
  korvu::relay::testing::pause_io_uring_intake(*worker, true);
  Connection conn = h.start(io_uring_on(*worker));
  ASSERT_TRUE(eventually([&] {
    h.context().poll();
    return korvu::relay::testing::io_uring_queued_jobs(*worker) == 1;
  }));
  worker.reset();

  expect_carried(h, conn, 50'000, 60'000, 4);
  auto warns = logs.with_message(kIoUringFallbackWarn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("error"), "shared io_uring worker dropped relay response");
}

// ---- splice fallbacks -----------------------------------------------------------------------

// Replaces pipe creation for one test: the pipes numbered in `failing` (1: the upload
// pipe, 2: the download pipe) fail as in a process out of descriptors.
class PipeFailures {
 public:
  explicit PipeFailures(std::vector<int> failing) {
    korvu::relay::testing::set_splice_pipe_factory([this, failing]() -> Result<korvu::relay::SplicePipe> {
      const int n = ++made_;
      if (std::find(failing.begin(), failing.end(), n) != failing.end()) {
        return korvu::Error::from_errno("pipe2", EMFILE);
      }
      return korvu::relay::make_splice_pipe();
    });
  }
  ~PipeFailures() { korvu::relay::testing::set_splice_pipe_factory({}); }

 private:
  std::atomic<int> made_{0};
};

struct PipeFailureCase {
  const char* name;
  int failing_pipe;
  const char* warning;
};

TEST(SpliceFallback, PipeCreationFailureIsCarriedByTheStandardCopy) {
  for (const PipeFailureCase c : {PipeFailureCase{"upload pipe", 1, "failed to create upload splice pipe"},
                                  PipeFailureCase{"download pipe", 2, "failed to create download splice pipe"}}) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    PipeFailures failures({c.failing_pipe});
    EngineHarness h;
    Connection conn = h.start(run_splice);
    expect_carried(h, conn, 200'000, 100'000, 5);

    auto pipe_warn = logs.find(c.warning);
    ASSERT_TRUE(pipe_warn.has_value());
    EXPECT_EQ(pipe_warn->level, korvu::log::Level::Warn);
    EXPECT_EQ(pipe_warn->target, kImpTarget);
    EXPECT_EQ(pipe_warn->field("error"), "pipe2: " + std::error_code(EMFILE, std::system_category()).message());
    auto fallback = logs.find("[CONNECT/RELAY] splice pipes unavailable, falling back to async relay");
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->level, korvu::log::Level::Warn);
    EXPECT_TRUE(logs.find("[CONNECT/RELAY] falling back to standard-copy relay").has_value());
    EXPECT_FALSE(logs.find("[CONNECT/RELAY] starting linux-splice relay").has_value());
  }
}

// The player sends, then stays silent until the upload direction has switched to plain
// copy, then sends again: every byte arrives once and in order, the switch is logged
// with what was copied before it, and the download direction keeps working.
TEST(SpliceFallback, IdleSourceSwitchesToPlainCopyWithoutLosingBytes) {
  LogCapture logs;
  EngineHarness h;
  Connection conn = h.start(run_splice);
  const std::string before = pattern(150'000, 6);
  const std::string after = pattern(90'000, 7);
  const std::string down = pattern(40'000, 8);

  auto server = std::async(std::launch::async, [&] {
    std::optional<std::string> got = recv_to_eof(conn.server.get());
    bool sent = send_all(conn.server.get(), down);
    ::shutdown(conn.server.get(), SHUT_WR);
    return sent ? got : std::nullopt;
  });
  auto player = std::async(std::launch::async, [&] {
    bool ok = send_all(conn.player.get(), before);
    ok = ok && eventually([&] {
           for (const LogLine& line : logs.with_message(kSpliceUnstableWarn)) {
             if (line.field("already_copied") == std::to_string(before.size())) return true;
           }
           return false;
         });
    ok = ok && send_all(conn.player.get(), after);
    ::shutdown(conn.player.get(), SHUT_WR);
    std::optional<std::string> got = recv_to_eof(conn.player.get());
    return ok && got == down;
  });

  Result<RelayTraffic> result = h.finish(conn);
  ASSERT_TRUE(result.ok()) << result.error().full();
  EXPECT_TRUE(player.get());
  std::optional<std::string> received = server.get();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->size(), before.size() + after.size());
  EXPECT_TRUE(*received == before + after) << "the stream arrived altered";
  EXPECT_EQ(*result, (RelayTraffic{before.size() + after.size(), down.size()}));
  EXPECT_EQ(conn.cells->upload.load(), before.size() + after.size());
  EXPECT_EQ(conn.cells->download.load(), down.size());
  for (const LogLine& line : logs.with_message(kSpliceUnstableWarn)) {
    EXPECT_EQ(line.level, korvu::log::Level::Warn);
    EXPECT_EQ(line.target, kImpTarget);
  }
}

// The switch of the upload direction: the one with bytes copied before it (the idle
// download direction switches too, with nothing copied).
std::optional<std::uint64_t> upload_switch(const LogCapture& logs) {
  for (const LogLine& line : logs.with_message(kSpliceUnstableWarn)) {
    const std::uint64_t copied = std::stoull(line.field("already_copied").value_or("0"));
    if (copied > 0) return copied;
  }
  return std::nullopt;
}

// The upstream server stops reading while the player keeps sending: the move from the
// pipe into the server's socket keeps reporting EAGAIN and the direction switches to
// plain copy with bytes still in the pipe. They are delivered first: the server
// receives the whole stream, in order.
TEST(SpliceFallback, SwitchWithBytesInThePipeDeliversThemFirst) {
  LogCapture logs;
  EngineHarness h;
  auto small_receive = [](int fd) {
    const int size = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  };
  auto small_send = [](tcp::socket& s) {
    const int size = 16 * 1024;
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  };
  Connection conn = h.start(run_splice, small_receive, small_send);
  const std::string up = pattern(6 * 1024 * 1024, 9);

  auto player = std::async(std::launch::async, [&] {
    bool ok = send_all(conn.player.get(), up);
    ::shutdown(conn.player.get(), SHUT_WR);
    std::optional<std::string> got = recv_to_eof(conn.player.get());
    return ok && got == "";
  });
  auto server = std::async(std::launch::async, [&] {
    // Not reading until the stalled direction has given up on splice.
    bool switched = eventually([&] { return upload_switch(logs).has_value(); });
    std::optional<std::string> got = recv_to_eof(conn.server.get());
    ::shutdown(conn.server.get(), SHUT_WR);
    return switched ? got : std::nullopt;
  });

  Result<RelayTraffic> result = h.finish(conn);
  ASSERT_TRUE(result.ok()) << result.error().full();
  EXPECT_TRUE(player.get());
  std::optional<std::string> received = server.get();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->size(), up.size());
  EXPECT_TRUE(*received == up) << "the stream arrived altered";
  EXPECT_EQ(*result, (RelayTraffic{up.size(), 0}));
  EXPECT_EQ(conn.cells->upload.load(), up.size());

  std::optional<std::uint64_t> already = upload_switch(logs);
  ASSERT_TRUE(already.has_value());
  EXPECT_LT(*already, up.size());
}

// ---- teardown -------------------------------------------------------------------------------

struct TeardownCase {
  const char* name;
  const char* started_event;
  RunRelay run;
};

// Destroying the io_context while kernel relays run (the runtime's teardown) must not
// hang: the relays' sockets are shut down, the engines end, and both peers see the end.
TEST(EngineTeardown, DestroyingTheRuntimeEndsRunningRelays) {
  const TeardownCase cases[] = {
      {"io_uring", "[CONNECT/RELAY] starting io-uring relay",
       [](tcp::socket c, tcp::socket u, RelayCounters counters, korvu::log::Span span) {
         return korvu::relay::io_uring_relay(std::move(c), std::move(u), kBufferSize, std::move(counters),
                                             std::move(span));
       }},
      {"splice", "[CONNECT/RELAY] starting linux-splice relay", run_splice},
  };
  for (const TeardownCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto h = std::make_unique<EngineHarness>();
    Connection conn = h->start(c.run);
    ASSERT_TRUE(eventually([&] {
      h->context().poll();
      return logs.find(c.started_event).has_value();
    }));
    ASSERT_TRUE(send_all(conn.player.get(), "hello"));
    char got[5];
    ASSERT_EQ(::recv(conn.server.get(), got, sizeof got, MSG_WAITALL), 5);

    auto teardown = std::async(std::launch::async, [&h] { h.reset(); });
    ASSERT_EQ(teardown.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(conn.result->has_value());  // the coroutine went with its runtime
    EXPECT_EQ(recv_to_eof(conn.server.get()), "");
    EXPECT_EQ(recv_to_eof(conn.player.get()), "");
  }
}

// ---- the engines' own threads --------------------------------------------------------------

// The size of the stack of the live thread named `name`, taken while it waits in a
// system call: the kernel shows that thread's stack pointer in
// /proc/self/task/<tid>/syscall, and the mapping holding it is the stack. nullopt
// while no such thread is waiting.
std::optional<std::size_t> waiting_thread_stack(const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string comm_name;
    if (!std::getline(comm, comm_name) || comm_name != name) continue;
    std::ifstream syscall(task.path() / "syscall");
    std::vector<std::string> fields;
    for (std::string field; syscall >> field;) fields.push_back(field);
    if (fields.size() < 9) continue;  // "running": not in a system call right now
    const std::uintptr_t sp = std::stoull(fields[7], nullptr, 16);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
      std::uintptr_t start = 0;
      std::uintptr_t end = 0;
      if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &start, &end) == 2 && start <= sp && sp < end) {
        return end - start;
      }
    }
  }
  return std::nullopt;
}

// Starts a relay of the thread-based copy and one of splice, waits until both upload
// threads wait for data, and ends the process: status 0 when both stacks are at most
// kThreadStack, 1 (with the sizes on standard error) otherwise.
void measure_upload_stacks() {
  korvu::relay::IoUringWorkerOptions options;
  options.before_ring_setup = [] { return -ENOSYS; };  // every relay goes to the thread-based copy
  korvu::relay::IoUringWorker worker(options);
  LogCapture logs;
  EngineHarness h;
  Connection copied = h.start(io_uring_on(worker));
  Connection spliced = h.start(run_splice);
  std::optional<std::size_t> copy_stack;
  std::optional<std::size_t> splice_stack;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while ((!copy_stack || !splice_stack) && std::chrono::steady_clock::now() < deadline) {
    h.context().restart();
    h.context().run_for(std::chrono::milliseconds(10));
    if (!copy_stack) copy_stack = waiting_thread_stack("relay-upload");
    if (!splice_stack) splice_stack = waiting_thread_stack("splice-upload");
  }
  const bool small = copy_stack && splice_stack && *copy_stack <= korvu::kThreadStack &&
                     *splice_stack <= korvu::kThreadStack;
  std::cerr << "relay-upload=" << copy_stack.value_or(0) << " splice-upload=" << splice_stack.value_or(0) << std::endl;
  std::_Exit(small ? 0 : 1);
}

// The upload threads of the thread-based copy and of splice run on the program's
// small thread stack, not on the 8 MiB pthread default. Measured in a fresh process:
// glibc hands the cached stack of an ended thread (the test peers' default-sized
// ones) to a later thread that asks for less.
TEST(EngineThreads, UploadThreadsRunOnTheSmallStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(measure_upload_stacks(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
