// One suite over every relay engine: bytes both ways, half-close in each direction,
// an upstream reset mid-stream, how the live counters advance during a burst, and a
// close order (both sockets shut down from outside) ending the relay.
// The relay runs on an io_context driven by the test thread; the two peers (player
// and upstream server) are plain blocking sockets driven by helper threads.

#include "korvu/relay/io_uring.hpp"
#include "korvu/relay/relay.hpp"

#include "korvu/relay/idle_buffer.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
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
#include "korvu/unique_fd.hpp"
#include "korvu/runtime/blocking_pool.hpp"
#include "korvu/relay/standard_copy.hpp"
#include "korvu/session/session.hpp"
#include "loopback.hpp"
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using korvu::IoKind;
using korvu::Result;
using korvu::UniqueFd;
using korvu::relay::RelayCounters;
using korvu::relay::RelayTraffic;
using korvu::testing::pattern;
using korvu::testing::recv_exact;
using korvu::testing::recv_to_eof;
using korvu::testing::send_all;
using korvu::testing::set_timeouts;

constexpr auto kWait = std::chrono::seconds(20);  // upper bound of every wait
constexpr std::size_t kBufferSize = 65536;

using RunRelay = std::function<awaitable<Result<RelayTraffic>>(tcp::socket client, tcp::socket upstream,
                                                                RelayCounters counters, korvu::log::Span span)>;

struct Engine {
  const char* name;
  // Live counters grow by at most one buffer per addition while the relay runs;
  // otherwise each direction's total is added once, when the direction ends.
  bool counts_per_chunk;
  // Runs on the driving thread, so that every addition can be watched between two
  // handlers; the kernel engines run on threads of their own.
  bool steps_observable;
  // A failing direction ends the relay at once; otherwise the relay still waits for
  // the other direction to end.
  bool first_error_ends_relay;
  // Emits "[CONNECT/RELAY] direction read failed" and friends.
  bool logs_direction_errors;
  RunRelay run;
};

awaitable<Result<RelayTraffic>> run_async_copy(tcp::socket client, tcp::socket upstream, RelayCounters counters,
                                               korvu::log::Span span) {
  return korvu::relay::async_copy_relay(std::move(client), std::move(upstream), kBufferSize, std::move(counters),
                                        std::move(span));
}

awaitable<Result<RelayTraffic>> run_selected_async(tcp::socket client, tcp::socket upstream, RelayCounters counters,
                                                   korvu::log::Span span) {
  auto config = std::make_shared<korvu::config::VardelKorvuConfig>();
  config->network.relay.mode = korvu::config::RelayMode::StandardCopy;
  config->network.buffer.relay_buffer_size = kBufferSize;
  co_return co_await korvu::relay::relay_bidirectional(std::move(client), std::move(upstream), *config,
                                                       std::move(counters), std::move(span));
}

// The thread-based copy the way production reaches it: the fallback of an io_uring
// worker that cannot start (as on a kernel without io_uring).
korvu::relay::IoUringWorker& worker_without_io_uring() {
  static korvu::relay::IoUringWorker* const worker = [] {
    korvu::relay::IoUringWorkerOptions options;
    options.before_ring_setup = [] { return -ENOSYS; };
    return new korvu::relay::IoUringWorker(options);
  }();
  return *worker;
}

awaitable<Result<RelayTraffic>> run_thread_copy(tcp::socket client, tcp::socket upstream, RelayCounters counters,
                                                korvu::log::Span span) {
  return korvu::relay::io_uring_relay(std::move(client), std::move(upstream), kBufferSize, std::move(counters),
                                      std::move(span), worker_without_io_uring());
}

// The kernel engines, through the selection in relay_bidirectional.
awaitable<Result<RelayTraffic>> run_selected(korvu::config::RelayMode mode, tcp::socket client, tcp::socket upstream,
                                             RelayCounters counters, korvu::log::Span span) {
  auto config = std::make_shared<korvu::config::VardelKorvuConfig>();
  config->network.relay.mode = mode;
  config->network.buffer.io_uring_buffer_size = kBufferSize;
  config->network.buffer.splice_pipe_chunk_size = kBufferSize;
  co_return co_await korvu::relay::relay_bidirectional(std::move(client), std::move(upstream), *config,
                                                       std::move(counters), std::move(span));
}

awaitable<Result<RelayTraffic>> run_io_uring(tcp::socket client, tcp::socket upstream, RelayCounters counters,
                                             korvu::log::Span span) {
  return run_selected(korvu::config::RelayMode::IoUring, std::move(client), std::move(upstream), std::move(counters),
                      std::move(span));
}

awaitable<Result<RelayTraffic>> run_splice(tcp::socket client, tcp::socket upstream, RelayCounters counters,
                                           korvu::log::Span span) {
  return run_selected(korvu::config::RelayMode::LinuxSplice, std::move(client), std::move(upstream),
                      std::move(counters), std::move(span));
}

void PrintTo(const Engine& engine, std::ostream* os) { *os << engine.name; }

const Engine kEngines[] = {
    {"AsyncCopy", true, true, true, true, run_async_copy},
    {"RelayBidirectionalStandardCopy", true, true, true, true, run_selected_async},
    {"ThreadCopy", false, false, false, false, run_thread_copy},
    {"IoUring", true, false, false, true, run_io_uring},
    {"Splice", true, false, false, false, run_splice},
};

// ---- blocking peers ------------------------------------------------------------------

void reset(UniqueFd& fd) {
  linger lg{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  fd.reset();
}

// spawn_blocking's job still holds a copy of the coroutine's executor for a moment
// after it has posted the result; an io_context destroyed in that moment is used
// after it is freed. Tests that destroy their io_context wait for the pool to be idle.
void wait_for_idle_blocking_pool() {
  auto& pool = korvu::runtime::blocking_pool();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pool.idle_count() < pool.thread_count() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
}

// ---- fixture --------------------------------------------------------------------------

awaitable<void> run_and_store(RunRelay run, tcp::socket client, tcp::socket upstream, RelayCounters counters,
                              korvu::log::Span span, std::shared_ptr<std::optional<Result<RelayTraffic>>> out) {
  *out = co_await run(std::move(client), std::move(upstream), std::move(counters), std::move(span));
}

class RelaySuite : public ::testing::TestWithParam<Engine> {
 protected:
  void TearDown() override { wait_for_idle_blocking_pool(); }
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
  }

  // A connected pair: the relay's end (registered with the io_context) and the
  // peer's end (a blocking descriptor with 10 s send and receive timeouts).
  std::pair<tcp::socket, UniqueFd> connected_pair() {
    UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const tcp::endpoint at = acceptor_.local_endpoint();
    EXPECT_EQ(::connect(peer.get(), at.data(), static_cast<socklen_t>(at.size())), 0);
    tcp::socket relay_end = acceptor_.accept();
    set_timeouts(peer.get());
    return {std::move(relay_end), std::move(peer)};
  }

  // Starts the relay of the engine under test, or `run` in its place.
  void start(RunRelay run = {}) {
    ioc_.restart();  // a previous relay in the same test may have run it out of work
    auto [client_end, client_peer] = connected_pair();
    auto [upstream_end, upstream_peer] = connected_pair();
    client_ = std::move(client_peer);
    upstream_ = std::move(upstream_peer);
    if (keep_closers_) {
      // What the traffic accounting keeps to execute a close order.
      client_closer_.reset(::fcntl(client_end.native_handle(), F_DUPFD_CLOEXEC, 3));
      upstream_closer_.reset(::fcntl(upstream_end.native_handle(), F_DUPFD_CLOEXEC, 3));
    }
    asio::co_spawn(asio::make_strand(ioc_),
                   run_and_store(run ? std::move(run) : GetParam().run, std::move(client_end), std::move(upstream_end),
                                 RelayCounters::of(cells_), span_, result_),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
  }

  // Drives the io_context on this thread until the relay has returned, calling
  // `after_each` after every handler (and at least every 50 ms).
  Result<RelayTraffic> finish(const std::function<void()>& after_each = {}) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!result_->has_value() && std::chrono::steady_clock::now() < deadline) {
      ioc_.run_one_for(std::chrono::milliseconds(50));
      if (after_each) after_each();
    }
    if (!result_->has_value()) return korvu::Error("relay did not return in time");
    return std::move(**result_);
  }

  std::uint64_t upload_counter() const { return cells_->upload.load(); }
  std::uint64_t download_counter() const { return cells_->download.load(); }

  korvu::testing::LogCapture logs_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::shared_ptr<korvu::session::SessionCells> cells_ = std::make_shared<korvu::session::SessionCells>();
  korvu::log::Span span_ = korvu::log::Span::create("connection", {{"connection_id", "KRVU-7"}});
  std::shared_ptr<std::optional<Result<RelayTraffic>>> result_ = std::make_shared<std::optional<Result<RelayTraffic>>>();
  UniqueFd client_;    // the player's end
  UniqueFd upstream_;  // the upstream server's end
  bool keep_closers_ = false;  // start() keeps duplicates of the relay's two sockets
  UniqueFd client_closer_;
  UniqueFd upstream_closer_;
};

TEST_P(RelaySuite, CopiesBothWaysAtOnceUntilBothSidesClose) {
  start();
  const std::string up = pattern(512 * 1024, 1);
  const std::string down = pattern(384 * 1024 + 17, 2);
  // Each peer sends and receives at the same time, so neither direction can wait
  // for the other to drain.
  auto client_sends = std::async(std::launch::async, [&] {
    bool ok = send_all(client_.get(), up);
    ::shutdown(client_.get(), SHUT_WR);
    return ok;
  });
  auto upstream_sends = std::async(std::launch::async, [&] {
    bool ok = send_all(upstream_.get(), down);
    ::shutdown(upstream_.get(), SHUT_WR);
    return ok;
  });
  auto upstream_gets = std::async(std::launch::async, [&] { return recv_to_eof(upstream_.get()); });
  auto client_gets = std::async(std::launch::async, [&] { return recv_to_eof(client_.get()); });

  Result<RelayTraffic> result = finish();
  ASSERT_TRUE(result.ok()) << result.error().full();
  EXPECT_EQ(*result, (RelayTraffic{up.size(), down.size()}));
  EXPECT_TRUE(client_sends.get());
  EXPECT_TRUE(upstream_sends.get());
  EXPECT_EQ(upstream_gets.get(), up);
  EXPECT_EQ(client_gets.get(), down);
  EXPECT_EQ(upload_counter(), up.size());
  EXPECT_EQ(download_counter(), down.size());
}

// A direction that idles longer than the buffer release period gives its buffer's
// pages back (its pending read is cancelled and restarted): the relay must carry the
// next burst as if nothing happened. The period is short here, and the next burst
// goes out once both directions have released their buffers.
TEST_P(RelaySuite, KeepsRelayingAfterAnIdleSpell) {
  if (!GetParam().steps_observable) GTEST_SKIP() << "the idle release belongs to the asynchronous copy";
  start([](tcp::socket client, tcp::socket upstream, RelayCounters counters, korvu::log::Span span) {
    return korvu::relay::async_copy_relay(std::move(client), std::move(upstream), kBufferSize, std::move(counters),
                                          std::move(span), std::chrono::milliseconds(5));
  });
  const std::uint64_t releases_before = korvu::relay::testing::idle_releases();
  std::promise<void> both_released;
  const std::string first_up = pattern(64 * 1024, 3);
  const std::string first_down = pattern(64 * 1024, 4);
  const std::string second_up = pattern(70 * 1024, 5);
  const std::string second_down = pattern(1000, 6);
  auto peers = std::async(std::launch::async, [&, idle = both_released.get_future()] {
    std::vector<std::string> seen;
    send_all(client_.get(), first_up);
    seen.push_back(recv_exact(upstream_.get(), first_up.size()));
    send_all(upstream_.get(), first_down);
    seen.push_back(recv_exact(client_.get(), first_down.size()));
    if (idle.wait_for(kWait) != std::future_status::ready) seen.push_back("<no idle release>");
    send_all(client_.get(), second_up);
    ::shutdown(client_.get(), SHUT_WR);
    seen.push_back(recv_to_eof(upstream_.get()).value_or("<failed>"));
    send_all(upstream_.get(), second_down);
    ::shutdown(upstream_.get(), SHUT_WR);
    seen.push_back(recv_to_eof(client_.get()).value_or("<failed>"));
    return seen;
  });
  bool released = false;
  Result<RelayTraffic> result = finish([&] {
    if (!released && korvu::relay::testing::idle_releases() >= releases_before + 2) {
      released = true;
      both_released.set_value();
    }
  });
  ASSERT_TRUE(result.ok()) << result.error().full();
  EXPECT_EQ(peers.get(), (std::vector<std::string>{first_up, first_down, second_up, second_down}));
  EXPECT_EQ(*result, (RelayTraffic{first_up.size() + second_up.size(), first_down.size() + second_down.size()}));
}

struct HalfCloseCase {
  const char* name;
  bool player_closes_first;
};

// The side that closes first sends one message and half-closes; the other side must
// see the message and the end of stream, and can still answer through the relay.
TEST_P(RelaySuite, ForwardsHalfCloseAndKeepsTheOtherDirectionRunning) {
  for (const HalfCloseCase c : {HalfCloseCase{"player first", true}, HalfCloseCase{"upstream first", false}}) {
    SCOPED_TRACE(c.name);
    *result_ = std::nullopt;
    cells_ = std::make_shared<korvu::session::SessionCells>();
    logs_.clear();
    start();
    const int first = c.player_closes_first ? client_.get() : upstream_.get();
    const int second = c.player_closes_first ? upstream_.get() : client_.get();
    auto script = std::async(std::launch::async, [&] {
      std::vector<std::string> seen;
      send_all(first, "request");
      ::shutdown(first, SHUT_WR);
      seen.push_back(recv_to_eof(second).value_or("<failed>"));  // the request, then the half-close
      send_all(second, "answer after half-close");
      ::shutdown(second, SHUT_WR);
      seen.push_back(recv_to_eof(first).value_or("<failed>"));
      return seen;
    });

    Result<RelayTraffic> result = finish();
    ASSERT_TRUE(result.ok()) << result.error().full();
    EXPECT_EQ(script.get(), (std::vector<std::string>{"request", "answer after half-close"}));
    const RelayTraffic expected = c.player_closes_first ? RelayTraffic{7, 23} : RelayTraffic{23, 7};
    EXPECT_EQ(*result, expected);
    EXPECT_EQ(upload_counter(), expected.upload_bytes);
    EXPECT_EQ(download_counter(), expected.download_bytes);
  }
}

TEST_P(RelaySuite, UpstreamResetMidStreamFailsTheRelayWithTheReset) {
  const Engine& engine = GetParam();
  start();
  auto script = std::async(std::launch::async, [&] {
    send_all(upstream_.get(), "abc");
    std::string got = recv_exact(client_.get(), 3);  // delivered before the reset
    reset(upstream_);
    // An engine that waits for the other direction needs the player to end it.
    if (!engine.first_error_ends_relay) ::shutdown(client_.get(), SHUT_WR);
    return got;
  });

  Result<RelayTraffic> result = finish();
  EXPECT_EQ(script.get(), "abc");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().io_kind(), IoKind::ConnectionReset) << result.error().full();
  // What was delivered before the failure stays counted.
  EXPECT_EQ(download_counter(), 3u);
  EXPECT_EQ(upload_counter(), 0u);

  if (engine.logs_direction_errors) {
    auto failed = logs_.with_message("[CONNECT/RELAY] direction read failed");
    ASSERT_EQ(failed.size(), 1u);  // the abandoned upload direction logs nothing
    EXPECT_EQ(failed[0].target, "korvu::relay");
    EXPECT_EQ(failed[0].level, korvu::log::Level::Trace);
    EXPECT_EQ(failed[0].field("direction"), "download");
    EXPECT_EQ(failed[0].field("bytes"), "3");
    EXPECT_EQ(failed[0].field("error"), result.error().message());
    EXPECT_EQ(failed[0].span_field("connection_id"), "KRVU-7");
  }
  if (engine.first_error_ends_relay) {
    // The relay returned while the player stayed idle, and closed the player's socket.
    EXPECT_EQ(recv_to_eof(client_.get()), "");
  }
}

TEST_P(RelaySuite, CountersDuringAOneMebibyteBurst) {
  const Engine& engine = GetParam();
  constexpr std::size_t kBurst = 1024 * 1024;
  start();
  std::promise<void> player_has_all;
  std::promise<void> upstream_may_close;
  auto upstream_script = std::async(std::launch::async, [&] {
    bool ok = send_all(upstream_.get(), pattern(kBurst, 3));
    upstream_may_close.get_future().wait_for(kWait);
    ::shutdown(upstream_.get(), SHUT_WR);
    return ok;
  });
  auto client_script = std::async(std::launch::async, [&] {
    std::string got = recv_exact(client_.get(), kBurst);
    player_has_all.set_value();
    ::shutdown(client_.get(), SHUT_WR);
    return got == pattern(kBurst, 3);
  });

  std::uint64_t last = 0;
  std::size_t steps = 0;
  std::uint64_t largest_step = 0;
  std::optional<std::uint64_t> when_player_had_all;
  auto player_has_all_future = player_has_all.get_future();
  Result<RelayTraffic> result = finish([&] {
    const std::uint64_t now = download_counter();
    if (now != last) {
      ++steps;
      largest_step = std::max(largest_step, now - last);
      last = now;
    }
    if (!when_player_had_all &&
        player_has_all_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      when_player_had_all = now;
      upstream_may_close.set_value();
    }
  });
  ASSERT_TRUE(result.ok()) << result.error().full();
  EXPECT_TRUE(upstream_script.get());
  EXPECT_TRUE(client_script.get());
  EXPECT_EQ(result->download_bytes, kBurst);
  EXPECT_EQ(download_counter(), kBurst);
  ASSERT_TRUE(when_player_had_all.has_value());

  if (engine.counts_per_chunk && engine.steps_observable) {
    // Every addition is one chunk of at most the buffer size.
    EXPECT_LE(largest_step, kBufferSize);
    EXPECT_GE(steps, kBurst / kBufferSize);
  } else if (engine.counts_per_chunk) {
    // Live while the relay still runs: all but at most the chunk being counted.
    EXPECT_GE(*when_player_had_all, kBurst - kBufferSize);
  } else {
    // Nothing is visible until the direction ends; then its whole total at once.
    EXPECT_EQ(*when_player_had_all, 0u);
    EXPECT_EQ(steps, 1u);
  }
}

// A close order shuts both relayed sockets down through duplicates while both peers
// stay connected and idle: every engine must end, and both peers see the end.
TEST_P(RelaySuite, CloseOrderOnBothSocketsEndsTheRelay) {
  keep_closers_ = true;
  start();
  std::promise<void> relaying;
  auto script = std::async(std::launch::async, [&] {
    send_all(client_.get(), "ping");
    std::string got = recv_exact(upstream_.get(), 4);
    relaying.set_value();
    return got;
  });
  auto relaying_future = relaying.get_future();
  bool ordered = false;
  Result<RelayTraffic> result = finish([&] {
    if (!ordered && relaying_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      ordered = true;
      ::shutdown(client_closer_.get(), SHUT_RDWR);
      ::shutdown(upstream_closer_.get(), SHUT_RDWR);
    }
  });
  EXPECT_EQ(script.get(), "ping");
  ASSERT_TRUE(ordered);
  if (!result.ok()) {
    EXPECT_NE(result.error().message(), "relay did not return in time");
  }
  EXPECT_EQ(recv_to_eof(client_.get()), "");
  EXPECT_EQ(recv_to_eof(upstream_.get()), "");
  EXPECT_EQ(upload_counter(), 4u);
  // Released the way finalization releases the traffic accounting's duplicates.
  client_closer_.reset();
  upstream_closer_.reset();
}

INSTANTIATE_TEST_SUITE_P(Engines, RelaySuite, ::testing::ValuesIn(kEngines),
                         [](const ::testing::TestParamInfo<Engine>& info) { return std::string(info.param.name); });

// ---- the thread-based copy on its own ---------------------------------------------------

TEST(StandardCopyRelay, FailedDuplicationClosesWhatItOwnsAndReportsTheError) {
  korvu::testing::LogCapture logs;
  auto cells = std::make_shared<korvu::session::SessionCells>();
  // Not sockets at all: duplication of -1 fails before any thread starts.
  Result<RelayTraffic> result = korvu::relay::standard_copy_relay(UniqueFd(), UniqueFd(), RelayCounters::of(cells));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message().rfind("fcntl F_DUPFD_CLOEXEC: ", 0), 0u) << result.error().full();
  EXPECT_TRUE(logs.find("[CONNECT/RELAY] falling back to standard-copy relay").has_value());
}

}  // namespace
