// The relay engines at scale: thousands of connections relayed at once. Slow (labelled
// "slow" in CTest); the engines' behaviour is covered connection by connection in
// relay_test.cpp and engines_test.cpp.

#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "korvu/config.hpp"
#include "korvu/relay/relay.hpp"
#include "korvu/runtime/spawn_blocking.hpp"
#include "korvu/session/session.hpp"
#include "loopback.hpp"
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using korvu::Result;
using korvu::relay::RelayCounters;
using korvu::relay::RelayTraffic;
using korvu::testing::LogCapture;
using korvu::testing::LogLine;
using korvu::testing::pattern;

// Only the login attempt's io_context is run for this long; the relay and peer loop stops at its
// own 240-second deadline.
constexpr auto kWait = std::chrono::seconds(30);  // upper bound of every wait
// Both messages are counted after the run: every io_uring fallback must carry the queue-full
// error, while splice switches are only reported.
constexpr std::string_view kIoUringFallbackWarn =
    "[CONNECT/RELAY] io_uring relay unavailable, falling back to async relay";
constexpr std::string_view kSpliceUnstableWarn = "splice path is unstable for this flow, falling back to standard copy";

// One instance of the suite: its name is used by PrintTo and as the test-name suffix, and its mode
// goes into the relay config.
struct ScaleCase {
  const char* name;
  korvu::config::RelayMode mode;
};

// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

// "Threads:" and "VmRSS:" (kB) of this process.
std::pair<long, long> threads_and_rss() {
  // Reads the file as whitespace-separated tokens; after a matching key the next token is parsed
  // as the number and the rest of the line is skipped, so "VmRSS:  51200 kB" yields 51200 and the
  // "kB" is dropped. Either value stays 0 if the file can't be read or the key is missing.
  std::ifstream status("/proc/self/status");
  std::string key;
  long threads = 0;
  long rss = 0;
  while (status >> key) {
    if (key == "Threads:") status >> threads;
    if (key == "VmRSS:") status >> rss;
    status.ignore(4096, '\n');
  }
  return {threads, rss};
}

class RelayScale : public ::testing::TestWithParam<ScaleCase> {};

// One connection of the scale test: the test's two ends and what the relay returned.
struct ScalePair {
  // Both test ends live on the peer context, so every test-side read and write runs on its single
  // thread.
  explicit ScalePair(asio::io_context& ioc) : player(ioc), server(ioc) {}
  tcp::socket player;
  tcp::socket server;
  // The player writes up and the server must read it back unchanged; down goes the other way.
  std::string up;
  std::string down;
  // Passed to the relay through RelayCounters::of; afterwards its upload and download must equal
  // the two stream sizes.
  std::shared_ptr<korvu::session::SessionCells> cells = std::make_shared<korvu::session::SessionCells>();
  // Empty until the relay coroutine finishes; an empty value counts as a bad result.
  std::optional<Result<RelayTraffic>> result;
  // Raised by each of the pair's two readers whose stream matched, so 2 means the connection is
  // intact.
  std::atomic<int> peers_ok{0};
};

// Stores the relay's outcome in the pair, then bumps done, which the main thread polls to learn
// that every relay has ended. The config arrives by shared_ptr so it outlives every relay
// coroutine.
awaitable<void> scale_relay(ScalePair& p, std::atomic<int>& done,
                            std::shared_ptr<const korvu::config::VardelKorvuConfig> config, tcp::socket client,
                            tcp::socket upstream) {
  p.result = co_await korvu::relay::relay_bidirectional(std::move(client), std::move(upstream), *config,
                                                        RelayCounters::of(p.cells));
  done.fetch_add(1);
}

// Every reader signals once it has the first half of its stream: then every relay is
// running and moving data, and the writers send their second halves.
struct Barrier {
  // A timer due at time_point::max() never fires by itself; writers wait on it until the last
  // reader cancels it. left starts at the number of readers.
  explicit Barrier(asio::io_context& ioc, int parties) : timer(ioc, asio::steady_timer::time_point::max()), left(parties) {}
  asio::steady_timer timer;
  int left;  // touched on the peers' single thread only
  // Set before the cancel, because cancel only wakes waits already pending: a writer reaching the
  // barrier later must not wait on a timer that will never fire.
  bool reached = false;
  // Snapshot taken when the last reader got its first half, i.e. with every relay moving data.
  std::pair<long, long> threads_and_rss{0, 0};
};

// Sends the first half, waits at the barrier unless it was already reached, sends the rest, then
// half-closes so the reader at the far end sees end of stream. For 32,769 bytes the halves are
// 16,384 and 16,385. as_tuple keeps the cancel's operation_aborted from throwing.
awaitable<void> peer_writer(tcp::socket& socket, const std::string& data, Barrier& barrier) {
  const std::size_t half = data.size() / 2;
  co_await asio::async_write(socket, asio::buffer(data.data(), half), asio::use_awaitable);
  if (!barrier.reached) co_await barrier.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await asio::async_write(socket, asio::buffer(data.data() + half, data.size() - half), asio::use_awaitable);
  socket.shutdown(tcp::socket::shutdown_send);
}

// Reads until any error, the end of stream after the writer's half-close included, and returns
// true only if every byte matches. Appending before checking the error keeps bytes that arrive
// with it.
awaitable<bool> peer_reader(tcp::socket& socket, const std::string& expected, Barrier& barrier) {
  std::string got;
  std::vector<char> buffer(16384);
  bool signalled = false;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    got.append(buffer.data(), n);
    // The threshold equals the writer's first half, so every reader can signal on first halves
    // alone; that is what lets all 4,000 reach the barrier before any second half is sent.
    if (!signalled && got.size() >= expected.size() / 2) {
      signalled = true;
      // The last of the 2 × 2,000 readers takes the snapshot and releases every waiting writer.
      if (--barrier.left == 0) {
        barrier.reached = true;
        barrier.threads_and_rss = threads_and_rss();
        barrier.timer.cancel();
      }
    }
    if (ec) break;
  }
  co_return got == expected;
}

// 2,000 relayed connections, all carrying data in both directions at once; meanwhile a
// new login's name resolution and connect go through. Every stream arrives intact.
TEST_P(RelayScale, TwoThousandConcurrentConnectionsStayIntact) {
  constexpr int kConnections = 2000;
  constexpr std::size_t kBytes = 32 * 1024;
  LogCapture logs;  // fallbacks are allowed under load; they are counted below
  auto config = std::make_shared<korvu::config::VardelKorvuConfig>();
  config->network.relay.mode = GetParam().mode;

  // Two relay threads against one peer thread; the single peer thread is why Barrier::left needs
  // no lock.
  asio::io_context relay_ioc(2);
  asio::io_context peer_ioc(1);
  tcp::acceptor acceptor(relay_ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The one acceptor takes both ends of every pair and later the login's connect, which is never
  // accepted and completes from the backlog.
  acceptor.listen(4096);

  std::vector<std::unique_ptr<ScalePair>> pairs;
  std::vector<std::pair<tcp::socket, tcp::socket>> relay_ends;
  pairs.reserve(kConnections);
  // Each iteration makes two loopback connections: player to client_end and server to
  // upstream_end. The accepted ends go to the relay, the connecting ends stay with the test.
  for (int i = 0; i < kConnections; ++i) {
    auto p = std::make_unique<ScalePair>(peer_ioc);
    p->player.connect(acceptor.local_endpoint());
    tcp::socket client_end = acceptor.accept();
    p->server.connect(acceptor.local_endpoint());
    tcp::socket upstream_end = acceptor.accept();
    // Patterns are seeded from the index so streams differ between connections; down is one byte
    // longer, so traffic counted in the wrong direction shows in the checks below.
    p->up = pattern(kBytes, static_cast<std::uint8_t>(i));
    p->down = pattern(kBytes + 1, static_cast<std::uint8_t>(i + 101));
    relay_ends.emplace_back(std::move(client_end), std::move(upstream_end));
    pairs.push_back(std::move(p));
  }

  // Both peers of every connection write the first half of their stream before the
  // relays start (it waits in the relays' receive buffers), so that every relay starts
  // with data to move; the second halves follow once all 2,000 relays are moving data.
  std::atomic<int> relays_done{0};
  std::atomic<int> peers_done{0};
  Barrier barrier(peer_ioc, 2 * kConnections);
  for (int i = 0; i < kConnections; ++i) {
    ScalePair& p = *pairs[i];
    // Called as each reader ends: peers_ok only for a matching stream without exception,
    // peers_done for every reader either way, so the main loop waits for all 4,000.
    auto count = [&p, &peers_done](std::exception_ptr e, bool ok) {
      if (!e && ok) p.peers_ok.fetch_add(1);
      peers_done.fetch_add(1);
    };
    // Writer failures are dropped here; they show up as a mismatched stream at the far reader.
    asio::co_spawn(peer_ioc, peer_writer(p.player, p.up, barrier), [](std::exception_ptr) {});
    asio::co_spawn(peer_ioc, peer_writer(p.server, p.down, barrier), [](std::exception_ptr) {});
    asio::co_spawn(peer_ioc, peer_reader(p.server, p.up, barrier), count);
    asio::co_spawn(peer_ioc, peer_reader(p.player, p.down, barrier), count);
  }
  // Runs only handlers that are ready, without blocking, so the first-half writes are issued and
  // the readers are waiting before any relay exists.
  peer_ioc.poll();  // the first halves go out

  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kConnections; ++i) {
    // A strand per relay keeps one relay's handlers from running at once on the two relay threads,
    // while different relays still run in parallel. An exception is rethrown out of
    // relay_ioc.run() on a runner thread, which does not catch it, so it ends the process.
    asio::co_spawn(asio::make_strand(relay_ioc),
                   scale_relay(*pairs[i], relays_done, config, std::move(relay_ends[i].first),
                               std::move(relay_ends[i].second)),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
  }
  // Only moved-from sockets remain in these pairs.
  relay_ends.clear();
  std::vector<std::thread> runners;
  runners.emplace_back([&] { peer_ioc.run(); });
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { relay_ioc.run(); });

  // A login arriving under load: resolution on the blocking pool, then a connect.
  auto login = std::async(std::launch::async, [&] {
    asio::io_context ioc;
    std::optional<bool> connected;
    auto attempt = [&]() -> awaitable<void> {
      auto resolve = []() -> Result<bool> {
        addrinfo* found = nullptr;
        const int rc = ::getaddrinfo("localhost", nullptr, nullptr, &found);
        if (found != nullptr) ::freeaddrinfo(found);
        return rc == 0;
      };
      Result<bool> resolved = co_await korvu::runtime::spawn_blocking(std::move(resolve));
      tcp::socket s(ioc);
      auto [ec] = co_await s.async_connect(acceptor.local_endpoint(), asio::as_tuple(asio::use_awaitable));
      connected = resolved.ok() && *resolved && !ec;
    };
    asio::co_spawn(ioc, attempt(), [](std::exception_ptr) {});
    ioc.run_for(kWait);
    return connected.value_or(false);
  });

  long peak_threads = 0;
  long peak_rss = 0;
  const auto deadline = started + std::chrono::seconds(240);
  // Samples thread count and RSS every 20 ms until every relay and every reader has ended, or 240
  // s have passed; leaving by the deadline leaves the counts short, which the assertion below
  // reports.
  while ((relays_done.load() < kConnections || peers_done.load() < 2 * kConnections) &&
         std::chrono::steady_clock::now() < deadline) {
    auto [threads, rss] = threads_and_rss();
    peak_threads = std::max(peak_threads, threads);
    peak_rss = std::max(peak_rss, rss);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_TRUE(login.get()) << "a login could not resolve and connect under load";

  // Stopping both contexts returns the runners even with coroutines still pending; they are joined
  // before pairs and barrier are read, since those coroutines refer to them.
  relay_ioc.stop();
  peer_ioc.stop();
  for (auto& t : runners) t.join();

  const std::vector<LogLine> fallbacks = logs.with_message(kIoUringFallbackWarn);
  const std::size_t queue_fallbacks = fallbacks.size();
  for (const LogLine& line : fallbacks) {
    // The only fallback a healthy worker may take under a burst of relays.
    EXPECT_EQ(line.field("error"), "shared io_uring worker queue is full");
  }
  const std::size_t plain_copy_switches = logs.with_message(kSpliceUnstableWarn).size();
  std::cout << "[scale] mode=" << GetParam().name << " connections=" << kConnections
            << " elapsed_ms=" << elapsed.count() << " peak_threads=" << peak_threads
            << " peak_rss_kib=" << peak_rss << " threads_when_all_moving=" << barrier.threads_and_rss.first
            << " rss_kib_when_all_moving=" << barrier.threads_and_rss.second << " io_uring_fallbacks=" << queue_fallbacks
            << " splice_plain_copy_switches=" << plain_copy_switches << std::endl;
  // Stored as properties of the test in gtest's XML report.
  RecordProperty("elapsed_ms", static_cast<int>(elapsed.count()));
  RecordProperty("peak_threads", static_cast<int>(peak_threads));
  RecordProperty("peak_rss_kib", static_cast<int>(peak_rss));

  // Fatal, so the per-pair checks never read results of relays that are still running.
  ASSERT_EQ(relays_done.load(), kConnections) << "relays still running";
  int intact = 0;
  int bad_results = 0;
  for (const auto& p : pairs) {
    if (p->peers_ok.load() == 2) ++intact;
    // A pair is bad on a missing or failed result, traffic other than {32768, 32769}, or cells
    // that disagree with those counts.
    if (!p->result || !p->result->ok() || **p->result != RelayTraffic{kBytes, kBytes + 1} ||
        p->cells->upload.load() != kBytes || p->cells->download.load() != kBytes + 1) {
      ++bad_results;
    }
  }
  EXPECT_EQ(intact, kConnections);
  EXPECT_EQ(bad_results, 0);
}

// The lambda names each instance from ScaleCase::name, giving the test names the suffixes Async,
// IoUring and Splice.
INSTANTIATE_TEST_SUITE_P(Modes, RelayScale,
                         ::testing::Values(ScaleCase{"Async", korvu::config::RelayMode::StandardCopy},
                                           ScaleCase{"IoUring", korvu::config::RelayMode::IoUring},
                                           ScaleCase{"Splice", korvu::config::RelayMode::LinuxSplice}),
                         [](const ::testing::TestParamInfo<ScaleCase>& info) { return std::string(info.param.name); });

}  // namespace
