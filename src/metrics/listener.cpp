/*
 * Serves metrics and health over HTTP on an Asio io_context. start_metrics_listener resolves the
 * address, binds the first endpoint that binds, and spawns accept_clients on the acceptor's
 * strand. Each accepted socket gets its own strand and a serve coroutine that reads requests
 * through a size-limited Beast parser under a deadline, answers each with respond(), and loops
 * while keep-alive holds. A shared State holds the acceptor, the bound address, the version text
 * and an atomic count of open connections, and the coroutines keep it alive through shared_ptr.
 */
#include "metrics/listener.hpp"

#include <atomic>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "korvu/network/address.hpp"
#include "korvu/network/first_address.hpp"
#include "korvu/log.hpp"
#include "korvu/metrics/exposition.hpp"
#include "korvu/metrics/metrics.hpp"
#include "korvu/runtime/task.hpp"

namespace vardel_korvu::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr const char* kTarget = "vardel_korvu::metrics";
// This completion token makes co_await return an (error, result) tuple instead of throwing.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

struct MetricsListener::State {
  State(asio::io_context& ioc, std::string version_text)
      : io(ioc), strand(asio::make_strand(ioc)), acceptor(strand), version(std::move(version_text)) {}

  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;  // the acceptor's
  tcp::acceptor acceptor;
  tcp::endpoint local;
  const std::string version;
  // Raised in accept_clients before serve is spawned, and lowered by serve's Slot guard when the
  // coroutine ends.
  std::atomic<std::size_t> open{0};
};

namespace {

using Response = http::response<http::string_body>;

Response respond(const http::request<http::string_body>& request, const MetricsListener::State& state) {
  std::string_view target(request.target().data(), request.target().size());
  // The query string is cut off, so "/metrics?name[]=x" is routed as "/metrics".
  target = target.substr(0, target.find('?'));
  Response response;
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  // This is the default type for the plain-text answers; /metrics replaces it with the exposition
  // type.
  response.set(http::field::content_type, "text/plain; charset=utf-8");

  // The path is checked before the method, so an unknown path gives 404 whatever the method, and
  // only the two known paths can give 405.
  const bool known = target == "/metrics" || target == "/healthz";
  if (!known) {
    response.result(http::status::not_found);
    response.body() = "not found\n";
  } else if (request.method() != http::verb::get) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET");
    response.body() = "method not allowed\n";
  } else if (target == "/metrics") {
    response.result(http::status::ok);
    response.set(http::field::content_type, korvu::metrics::kContentType);
    response.body() = korvu::metrics::render(korvu::metrics::metrics(), state.version,
                                             korvu::metrics::read_process_stats());
  } else if (korvu::metrics::is_ready()) {
    response.result(http::status::ok);
    response.body() = "ok\n";
  } else {
    response.result(http::status::service_unavailable);
    response.body() = "not ready\n";
  }
  // prepare_payload sets Content-Length from the body.
  response.prepare_payload();
  return response;
}

// One client connection: requests one after another until the client closes, a
// bound is broken or a response asks to close.
asio::awaitable<void> serve(std::shared_ptr<MetricsListener::State> state, tcp::socket socket) {
  // Slot gives the connection count back however the coroutine leaves, including by exception.
  struct Slot {
    std::atomic<std::size_t>& open;
    ~Slot() { open.fetch_sub(1, std::memory_order_relaxed); }
  } slot{state->open};

  beast::tcp_stream stream(std::move(socket));
  // The buffer's maximum is the header limit plus the body limit.
  beast::flat_buffer buffer(kMaxHeaderBytes + kMaxBodyBytes);
  for (;;) {
    // A fresh parser is made for each request because one parser handles one message. The buffer
    // carries pipelined bytes over to the next read.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(kMaxBodyBytes);
    // The deadline covers the whole read; when it expires the read returns an error and the
    // connection ends.
    stream.expires_after(kRequestTimeout);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    if (read_error) {
      // A client closing between requests is normal and is not logged.
      if (read_error != http::error::end_of_stream) {
        KLOG_DEBUG(kTarget, "metrics request not read", {"error", read_error.message()});
      }
      break;
    }
    Response response = respond(parser.get(), *state);
    stream.expires_after(kRequestTimeout);
    auto [write_error, written] = co_await http::async_write(stream, response, kUseTuple);
    // The loop ends on a failed write or on a response without keep-alive, for example when the
    // client sent Connection: close, or sent HTTP/1.0 without keep-alive.
    if (write_error || !response.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<void> accept_clients(std::shared_ptr<MetricsListener::State> state) {
  asio::steady_timer backoff(state->strand);
  for (;;) {
    // Each socket is bound to a new strand on the io_context, so connections run independently of
    // each other and of the accept loop.
    auto [error, socket] = co_await state->acceptor.async_accept(asio::make_strand(state->io), kUseTuple);
    if (error) {
      // Closing the acceptor from stop() aborts the pending accept, and that ends the loop instead
      // of taking the back-off path.
      if (error == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
      // Out of descriptors or memory, or an error of one pending connection: pause a
      // little rather than spin, and go on.
      KLOG_DEBUG(kTarget, "metrics accept failed", {"error", error.message()});
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(kUseTuple);
      continue;
    }
    // With 8 open, the ninth is closed unread and its client sees an empty reply. The check and
    // the later increment both run on the acceptor strand, so two accepts cannot pass the check
    // together.
    if (state->open.load(std::memory_order_relaxed) >= kMaxConnections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    state->open.fetch_add(1, std::memory_order_relaxed);
    auto executor = socket.get_executor();
    // state is copied into serve, so State lives as long as any connection does.
    asio::co_spawn(executor, serve(state, std::move(socket)), korvu::runtime::log_task_exit("metrics connection"));
  }
}

std::string format_endpoint(const tcp::endpoint& endpoint) {
  return korvu::network::format_socket_address(endpoint.data());
}

korvu::Result<void> bind_to(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // The listen backlog equals the connection cap.
  if (!ec) acceptor.listen(static_cast<int>(kMaxConnections), ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return korvu::Error(ec.message(), std::error_code(ec.value(), std::system_category()));
  }
  return {};
}

}  // namespace

MetricsListener::~MetricsListener() { stop(); }

std::string MetricsListener::local_addr() const { return format_endpoint(state_->local); }

void MetricsListener::stop() {
  if (!state_) return;
  // Closing on the strand keeps the close from racing with async_accept there. The lambda copies
  // state_, so the close still runs after this listener is destroyed.
  asio::dispatch(state_->strand, [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
}

korvu::Result<std::unique_ptr<MetricsListener>> start_metrics_listener(asio::io_context& ioc,
                                                                       std::string_view listen_addr,
                                                                       std::string version) {
  const std::string context = "bind metrics listener " + std::string(listen_addr);
  // Once at start-up, before the run loop: a host name costs one resolver call here.
  auto endpoints = korvu::network::resolve_socket_address(listen_addr);
  if (!endpoints) return std::move(endpoints).error().context(context);
  if (endpoints->empty()) return korvu::Error("no socket address resolved").context(context);

  auto state = std::make_shared<MetricsListener::State>(ioc, std::move(version));
  korvu::Result<void> bound = korvu::network::bind_first<void>(
      *endpoints, [&state](const tcp::endpoint& endpoint) { return bind_to(state->acceptor, endpoint); });
  if (!bound) return std::move(bound).error().context(context);
  // The endpoint is read back after binding, so a requested port 0 shows the port the system
  // chose.
  state->local = state->acceptor.local_endpoint();

  // The loop is spawned only after a successful bind, and it holds State through its own
  // shared_ptr.
  asio::co_spawn(state->strand, accept_clients(state), korvu::runtime::log_task_exit("metrics listener"));
  KLOG_INFO(kTarget, "metrics listener started", {"listen_addr", format_endpoint(state->local)});
  return std::make_unique<MetricsListener>(std::move(state));
}

}  // namespace vardel_korvu::metrics
