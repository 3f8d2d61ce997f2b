#include "metrics/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "korvu/metrics/metrics.hpp"

namespace vardel_korvu::metrics {
namespace {

// A blocking loopback client; every read gives up after five seconds.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The five-second receive timeout turns a missing close into an empty or short read rather
    // than a hang.
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connect failure is recorded rather than asserted; callers check connected().
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE.
  void send(const std::string& text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }
  // What one read returns ("" at end of stream, an error or the time-out).
  std::string read_some() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  // Everything until the peer closes (or the time-out).
  std::string read_all() {
    std::string out;
    char buffer[4096];
    // Reads until recv returns 0 or fails, so a timeout ends the loop with whatever had arrived.
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

class MetricsListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_metrics_listener(ioc_, "127.0.0.1:0", "9.9.9");
    ASSERT_TRUE(started.ok()) << started.error().full();
    listener_ = std::move(started).value();
    const std::string addr = listener_->local_addr();
    // The port is taken after the last ':', which also works for a bracketed IPv6 address.
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    // The listener is started before ioc_ runs; its accept coroutine waits in the context until
    // run() begins.
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    // Readiness is process-wide, so it is reset to keep later tests' /healthz at 503.
    korvu::metrics::set_ready(false);
    // The listener goes first, and its stop() dispatches the acceptor close. Then the work guard
    // is released, the context stopped and the thread joined.
    listener_.reset();
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string exchange(const std::string& request) {
    Client client(port_);
    EXPECT_TRUE(client.connected());
    client.send(request);
    return client.read_all();
  }

  boost::asio::io_context ioc_;
  // The work guard keeps run() from returning whenever there is momentarily nothing to do.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::unique_ptr<MetricsListener> listener_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(MetricsListenerTest, AnswersByPathAndMethod) {
  const struct {
    std::string request;
    std::string status_line;
    std::string contains;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "vardel_korvu_build_info{version=\"9.9.9\"} 1\n"},
      {"GET /metrics?name[]=x HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"},
      {"GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 503 Service Unavailable\r\n", "not ready\n"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab",
       "HTTP/1.1 405 Method Not Allowed\r\n", "Allow: GET\r\n"},
      {"GET /metricsx HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "not found\n"},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n", "not found\n"},
  };
  // Each case uses a new connection. Connection: close, or HTTP/1.0 without keep-alive, lets
  // read_all end at the server's close.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string response = exchange(c.request);
    EXPECT_TRUE(response.starts_with(c.status_line)) << response.substr(0, 200);
    EXPECT_NE(response.find(c.contains), std::string::npos) << response.substr(0, 400);
  }
}

TEST_F(MetricsListenerTest, HealthFollowsReadiness) {
  korvu::metrics::set_ready(true);
  EXPECT_TRUE(exchange("GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  korvu::metrics::set_ready(false);
  EXPECT_TRUE(exchange("GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 503 "));
}

TEST_F(MetricsListenerTest, KeepsAliveForSeveralRequests) {
  Client client(port_);
  // These are two pipelined requests on one connection. The first stays open by the HTTP/1.1
  // default and the second asks to close, so both answers arrive before end of stream.
  client.send("GET /healthz HTTP/1.1\r\n\r\nGET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string both = client.read_all();
  EXPECT_TRUE(both.starts_with("HTTP/1.1 503 ")) << both;
  EXPECT_NE(both.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << both;
}

TEST_F(MetricsListenerTest, OversizedOrMalformedRequestsCloseWithoutAnswer) {
  // The first case has a header over kMaxHeaderBytes. The second declares a body one byte over
  // kMaxBodyBytes, which the parser refuses from the header alone. The third fails to parse.
  const std::string cases[] = {
      "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n",
      "POST /metrics HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n",
      "NOT HTTP AT ALL\r\n\r\n",
  };
  for (const std::string& request : cases) {
    // An empty result means the server closed without sending any response bytes.
    EXPECT_EQ(exchange(request), "") << request.substr(0, 60);
  }
}

TEST_F(MetricsListenerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  std::vector<std::unique_ptr<Client>> held;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    held.push_back(std::make_unique<Client>(port_));
    // A complete request on each proves the server has taken the connection in.
    held.back()->send("GET /healthz HTTP/1.1\r\n\r\n");
  }
  // Every held connection has been answered, so the server is counting kMaxConnections open.
  for (const auto& c : held) ASSERT_TRUE(c->read_some().starts_with("HTTP/1.1 503 "));
  Client extra(port_);
  // The extra connection is accepted and closed at once, so read_all sees only end of stream.
  EXPECT_EQ(extra.read_all(), "");

  held.clear();
  // Slots come back once the server has seen the held clients go (polled, bounded).
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The count falls only after each serve coroutine notices its client's close, which happens
  // asynchronously after held.clear(). The test therefore retries until an answer comes or ten
  // seconds pass.
  while (answer.empty() && std::chrono::steady_clock::now() < deadline) {
    answer = exchange("GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n");
    if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
}

}  // namespace
}  // namespace vardel_korvu::metrics
