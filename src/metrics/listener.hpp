#pragma once
// The metrics listener: a small HTTP/1.1 server for Prometheus and for health checks,
// on the relay's own runtime.
//
//   GET /metrics  200, the text exposition of every metric (metrics/exposition.hpp)
//   GET /healthz  200 "ok" while the accept loop runs (korvu::metrics::is_ready()),
//                 503 "not ready" before and after
//   other methods on these paths 405, any other path 404
//
// Bounded so that a slow or hostile client cannot hold the relay: at most
// kMaxConnections connections at once (one more is closed as soon as it is accepted),
// a deadline on reading each request and on writing each response, and caps on the
// header and body size; a request that breaks any of them closes its connection
// without a response. Keep-alive is honoured within those bounds.
//
// Each connection runs as a coroutine on a strand of its own; the accept loop runs on
// a strand that also serialises stop(). Log target: vardel_korvu::metrics.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "korvu/result.hpp"

namespace boost::asio {
class io_context;
}

namespace vardel_korvu::metrics {

inline constexpr std::size_t kMaxConnections = 8;
inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 4 * 1024;

class MetricsListener {
 public:
  struct State;  // keeps Asio's socket types and Beast out of this header
  explicit MetricsListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // The bound address, "127.0.0.1:9567" or "[::1]:9567".
  std::string local_addr() const;
  // Closes the listening socket; connections under way finish their request.
  void stop();

 private:
  std::shared_ptr<State> state_;
};

// Resolves `listen_addr` (a socket address, or host:port resolved by the system
// resolver, once, at start-up), binds the first address that binds and starts
// accepting on `ioc`. `version` is written into the build information. Errors:
// the resolver's ("failed to lookup address information: ...", "invalid socket
// address", "invalid port value"), "no socket address resolved", or the last bind
// error, each under "bind metrics listener <listen_addr>".
korvu::Result<std::unique_ptr<MetricsListener>> start_metrics_listener(boost::asio::io_context& ioc,
                                                                       std::string_view listen_addr,
                                                                       std::string version);

}  // namespace vardel_korvu::metrics
