// A close order from the control service, end to end on loopback: two relayed
// connections (real sockets, the asynchronous relay, finalization), a report cycle
// against the fake control service whose answer names one of them. That one ends on
// both sides and is reported closed with its final counts; the other keeps relaying.

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "korvu/unique_fd.hpp"
#include "korvu/relay/relay.hpp"
#include "korvu/runtime/task.hpp"
#include "korvu/session/registry.hpp"
#include "korvu/session/report.hpp"
#include "korvu/session/session.hpp"
#include "korvu/connection/finalize.hpp"
#include "proxy/api/service.hpp"
#include "proxy/traffic/background.hpp"
#include "proxy/traffic/reporter.hpp"
#include "proxy/traffic/test_util.hpp"
#include "support/fake_control_api.hpp"
#include "support/log_capture.hpp"

namespace vardel_korvu::traffic {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using korvu::UniqueFd;
using korvu::session::SessionRecord;
using korvu::testing::FakeControlApi;

constexpr auto kWait = std::chrono::seconds(10);

// Control-service calls must stay on loopback: the HTTP client honours the proxy
// variables, so they are cleared for the test and restored afterwards.
class NoProxyEnvironment {
 public:
  NoProxyEnvironment() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  ~NoProxyEnvironment() {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::map<std::string, std::string> saved_;
};

// One relayed connection: the player's and the upstream server's ends are plain
// sockets driven by the test thread; the relay between them runs on the runtime.
struct Relayed {
  UniqueFd player;
  UniqueFd server;
};

class CloseOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    korvu::config::ApiConfig config;
    config.mode = korvu::config::ApiMode::Http;
    config.base_url = fake_.url("/");
    auto built = api::build_api_service(config);
    ASSERT_TRUE(built) << built.error().full();
    api_ = std::move(built).value();
    reporter_ = std::make_shared<TrafficReporter>(*api_, ioc_.get_executor());
    acceptor_.emplace(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    fake_.set_handler([](const FakeControlApi::Request& r) {
      FakeControlApi::Reply reply;
      if (r.path == "/v2/traffic") {
        bool names_c1 = r.body.find("\"c1\"") != std::string::npos;
        reply.body = names_c1 ? R"({"data":{"connections_to_end":["c1"]}})" : R"({"data":{"connections_to_end":[]}})";
      }
      return reply;
    });
  }

  void TearDown() override {
    work_.reset();
    ioc_.stop();
    if (runner_.valid()) runner_.wait();
  }

  // Both ends of a fresh loopback connection: the accepted side for the relay, the
  // connecting side (as a plain descriptor) for the test.
  std::pair<tcp::socket, UniqueFd> loopback_pair() {
    tcp::socket outer(ioc_);
    outer.connect(acceptor_->local_endpoint());
    tcp::socket inner = acceptor_->accept();
    return {std::move(inner), UniqueFd(outer.release())};
  }

  // Registers `cid` as the upstream path does and starts its relay, which is
  // finalized as a connection task would be.
  Relayed relay(const std::string& cid) {
    auto [client, player] = loopback_pair();
    auto [upstream, server] = loopback_pair();
    SessionRecord session(korvu::log::Span::create("connection", {{"connection_id", cid}}));
    session.cells().connection_id.set(cid);
    session.set_phase(korvu::session::kPhaseLogin);
    EXPECT_TRUE(registry_.register_session(session, "upstream.test:25565").ok());
    reporter_->register_connection(session, cid, "P-" + cid, std::nullopt, client.native_handle(),
                                   upstream.native_handle());

    auto task = [this, session, client = std::move(client), upstream = std::move(upstream)]() mutable
        -> asio::awaitable<void> {
      const auto start = std::chrono::steady_clock::now();
      auto relayed = co_await korvu::relay::async_copy_relay(
          std::move(client), std::move(upstream), 4096, korvu::relay::RelayCounters::of(session.shared_cells()),
          session.span());
      korvu::Result<korvu::session::ConnectionReport> result = korvu::Error("relay bidirectional");
      if (relayed) {
        korvu::session::ConnectionReport report;
        report.connection_traffic = *relayed;
        report.relay_mode = korvu::config::RelayMode::StandardCopy;
        report.target_addr = "upstream.test:25565";
        result = std::move(report);
      }
      korvu::connection::finalize_connection(korvu::session::to_outcome(std::move(result)), start, session,
                                            registry_, reporter_.get());
    };
    asio::co_spawn(asio::make_strand(ioc_), std::move(task), korvu::runtime::log_task_exit("relay"));
    return {std::move(player), std::move(server)};
  }

  void start_runtime() {
    runner_ = std::async(std::launch::async, [this] { ioc_.run(); });
  }

  // One report cycle on the runtime; false if it did not end in time.
  bool report_cycle() {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::co_spawn(asio::make_strand(ioc_), run_report_cycle(*reporter_, *api_, 5.0, span_),
                   [done](std::exception_ptr) { done->set_value(); });
    return finished.wait_for(kWait) == std::future_status::ready;
  }

  static void send_all(const UniqueFd& fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  std::optional<FakeControlApi::Request> request_to(const std::string& path) {
    for (const auto& r : fake_.requests()) {
      if (r.path == path && r.query.find("cid=c1") != std::string::npos) return r;
    }
    return std::nullopt;
  }

  NoProxyEnvironment environment_;
  korvu::testing::LogCapture logs_;
  FakeControlApi fake_;
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  std::optional<tcp::acceptor> acceptor_;
  std::shared_ptr<api::ApiService> api_;
  std::shared_ptr<TrafficReporter> reporter_;
  korvu::session::SessionRegistry registry_;
  korvu::log::Span span_ = korvu::log::Span::create("traffic");
  std::future<void> runner_;
};

TEST_F(CloseOrderTest, OrderedCloseEndsThatConnectionAndReportsItsFinalCounts) {
  Relayed first = relay("c1");
  Relayed second = relay("c2");
  start_runtime();

  // Some traffic both ways on both connections, so both are reported.
  for (Relayed* c : {&first, &second}) {
    send_all(c->player, "hello");
    EXPECT_EQ(testing::read_some(c->server.get()), "hello");
    send_all(c->server, "world!");
    EXPECT_EQ(testing::read_some(c->player.get()), "world!");
  }

  ASSERT_TRUE(report_cycle());
  EXPECT_EQ(logs_.with_message("closed connection requested by traffic api").size(), 1u);

  // Both ends of the ordered connection see the end of the stream...
  EXPECT_TRUE(testing::reads_to_eof(first.player.get()));
  EXPECT_TRUE(testing::reads_to_eof(first.server.get()));
  // ...finalization runs and the closed report carries the final counts.
  ASSERT_TRUE(fake_.wait_for_requests(3));
  auto closed = request_to("/v2/closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->query, "cid=c1&send=5&recv=6");
  EXPECT_EQ(reporter_->active_count(), 1);

  // The other connection still relays in both directions.
  send_all(second.player, "still here");
  EXPECT_EQ(testing::read_some(second.server.get()), "still here");
  send_all(second.server, "ok");
  EXPECT_EQ(testing::read_some(second.player.get()), "ok");
  EXPECT_EQ(fake_.requests().size(), 3u);
}

}  // namespace
}  // namespace vardel_korvu::traffic
