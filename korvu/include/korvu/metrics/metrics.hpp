#pragma once
// The relay's metrics: counters, gauges and histograms with small label sets fixed at
// compile time (each label dimension is an enumeration whose values map to fixed
// texts), and counters read at scrape time from counters that exist elsewhere.
//
// Every update is one relaxed atomic operation on a cell that exists from start-up to
// exit: no allocation, no lock, no look-up by name. The exposition (exposition.hpp)
// reads the cells at scrape time; a scrape may see updates of other threads a little
// late, never torn values.
//
// One process-wide instance, `metrics()`, constructed on first use and never
// destroyed, so that updates from threads that outlive the main routine stay valid.
// Cheap to include: no Asio, no third-party header.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>

namespace korvu::metrics {

class Counter {
 public:
  void inc(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void inc(std::int64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void dec(std::int64_t n = 1) noexcept { value_.fetch_sub(n, std::memory_order_relaxed); }
  void set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Cumulative buckets over fixed upper bounds (ascending), plus the +Inf bucket.
class Histogram {
 public:
  static constexpr std::size_t kMaxBounds = 16;
  explicit Histogram(std::span<const double> bounds) noexcept;

  void observe(double value) noexcept;

  std::span<const double> bounds() const noexcept { return bounds_; }
  // Observations that fell at or below bounds()[i] (i < bounds().size()) or anywhere
  // (i == bounds().size()): cumulative, as exposed.
  std::uint64_t cumulative(std::size_t i) const noexcept;
  std::uint64_t count() const noexcept { return cumulative(bounds_.size()); }
  double sum() const noexcept { return sum_.load(std::memory_order_relaxed); }

 private:
  std::span<const double> bounds_;
  std::array<std::atomic<std::uint64_t>, kMaxBounds + 1> buckets_{};  // not cumulative
  std::atomic<double> sum_{0};
};

// A counter whose value lives elsewhere and is read at scrape time. The source may be
// installed and removed at any time (the main routine installs it once its services
// exist); without one the counter reads as the last value it gave. The value exposed
// never goes down: a source that dips for an instant (a connection moving from one
// tally to another) does not look like a counter reset.
class CounterSource {
 public:
  void install(std::function<std::uint64_t()> source);
  void remove() { install({}); }
  std::uint64_t value() const;

 private:
  mutable std::mutex mutex_;
  std::function<std::uint64_t()> source_;      // guarded by mutex_
  mutable std::atomic<std::uint64_t> last_{0};  // the highest value exposed so far
};

// A family of cells indexed by one enumeration (values 0 .. N-1).
template <class Cell, class E, std::size_t N>
class Family {
 public:
  Cell& operator[](E label) noexcept { return cells_[static_cast<std::size_t>(label)]; }
  const Cell& operator[](E label) const noexcept { return cells_[static_cast<std::size_t>(label)]; }
  const std::array<Cell, N>& cells() const noexcept { return cells_; }

 private:
  std::array<Cell, N> cells_{};
};

// A family indexed by two enumerations, stored row by row (first label outer).
template <class Cell, class E1, std::size_t N1, class E2, std::size_t N2>
class Family2 {
 public:
  Cell& at(E1 a, E2 b) noexcept { return cells_[static_cast<std::size_t>(a) * N2 + static_cast<std::size_t>(b)]; }
  const Cell& at(E1 a, E2 b) const noexcept {
    return cells_[static_cast<std::size_t>(a) * N2 + static_cast<std::size_t>(b)];
  }
  const std::array<Cell, N1 * N2>& cells() const noexcept { return cells_; }

 private:
  std::array<Cell, N1 * N2> cells_{};
};

// Label dimensions. The texts (label_text) are the exposed label values.
enum class Phase { Handshake, Status, Login, ControlApiWait, Relaying };          // "phase"
enum class CloseOutcome { Closed, Disconnect, Failure };                          // "outcome"
enum class StatusMode { Local, Upstream };                                        // "mode"
enum class StatusResult { Answered, Failed };                                     // "result"
enum class PingMode { Local, ZeroMs, Passthrough, Disconnect };                   // "mode"
enum class LoginResult { Admitted, Denied, ControlApiError };                     // "result"
enum class ApiEndpoint { Open, Traffic, Closed };                                 // "endpoint"
enum class StatusClass { Informational, Success, Redirect, ClientError, ServerError, Failed };  // "status_class"
enum class Direction { Upload, Download };                                        // "direction"
enum class Engine { Async, IoUring, Splice };                                     // "engine"
enum class FallbackKind { IoUringToThreadCopy, SplicePipesUnavailable, SpliceToCopy };  // "kind"
enum class ReportResult { Sent, Failed };                                         // "result"
enum class ReloadResult { Success, Failure };                                     // "result"
// The connection limits' refusal reasons, in the order of inbound::RejectReason.
enum class LimitReason { MaxConnections, MaxConnectionsPerIp, NewConnectionsPerIp, MaxPendingConnections };  // "reason"
enum class ProxyHeaderOutcome { Accepted, Local, Missing, Invalid, UnsupportedFamily };  // "outcome"

inline constexpr std::size_t kPhases = 5;
inline constexpr std::size_t kCloseOutcomes = 3;
inline constexpr std::size_t kStatusModes = 2;
inline constexpr std::size_t kStatusResults = 2;
inline constexpr std::size_t kPingModes = 4;
inline constexpr std::size_t kLoginResults = 3;
inline constexpr std::size_t kApiEndpoints = 3;
inline constexpr std::size_t kStatusClasses = 6;
inline constexpr std::size_t kDirections = 2;
inline constexpr std::size_t kEngines = 3;
inline constexpr std::size_t kFallbackKinds = 3;
inline constexpr std::size_t kReportResults = 2;
inline constexpr std::size_t kReloadResults = 2;
inline constexpr std::size_t kLimitReasons = 4;
inline constexpr std::size_t kProxyHeaderOutcomes = 5;

std::string_view label_text(Phase v) noexcept;
std::string_view label_text(CloseOutcome v) noexcept;
std::string_view label_text(StatusMode v) noexcept;
std::string_view label_text(StatusResult v) noexcept;
std::string_view label_text(PingMode v) noexcept;
std::string_view label_text(LoginResult v) noexcept;
std::string_view label_text(ApiEndpoint v) noexcept;
std::string_view label_text(StatusClass v) noexcept;
std::string_view label_text(Direction v) noexcept;
std::string_view label_text(Engine v) noexcept;
std::string_view label_text(FallbackKind v) noexcept;
std::string_view label_text(ReportResult v) noexcept;
std::string_view label_text(ReloadResult v) noexcept;
std::string_view label_text(LimitReason v) noexcept;
std::string_view label_text(ProxyHeaderOutcome v) noexcept;

// The class of an HTTP status code: 1xx .. 5xx; anything else counts as Failed, like
// a request that got no response at all.
StatusClass status_class_of(long status) noexcept;

// The upper bounds of the control-API latency histogram, in seconds.
inline constexpr std::array<double, 11> kApiLatencyBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                          0.5,   1.0,  2.5,   5.0,  10.0};

// Every metric of the relay. Names and help texts are in exposition.cpp.
struct Metrics {
  // Connection path. The accept loop keeps its own count of accepted connections,
  // which is read at scrape time.
  CounterSource connections_accepted;
  Family<Gauge, Phase, kPhases> connections_open;
  Family2<Counter, CloseOutcome, kCloseOutcomes, Phase, kPhases> connections_ended;
  Family2<Counter, StatusMode, kStatusModes, StatusResult, kStatusResults> status_requests;
  Counter legacy_pings;
  Family<Counter, PingMode, kPingModes> pings;
  Family<Counter, LoginResult, kLoginResults> logins;
  Counter accept_backoffs;
  Family<Counter, LimitReason, kLimitReasons> limit_rejections;
  Family<Counter, ProxyHeaderOutcome, kProxyHeaderOutcomes> proxy_headers;

  // Control API.
  Family2<Counter, ApiEndpoint, kApiEndpoints, StatusClass, kStatusClasses> api_requests;
  std::array<Histogram, kApiEndpoints> api_latency{Histogram(kApiLatencyBounds), Histogram(kApiLatencyBounds),
                                                   Histogram(kApiLatencyBounds)};

  // Relay.
  Family<CounterSource, Direction, kDirections> relayed_bytes;
  Family<Counter, Engine, kEngines> relays_started;
  Family<Counter, FallbackKind, kFallbackKinds> engine_fallbacks;

  // Traffic accounting.
  Family<Counter, ReportResult, kReportResults> traffic_reports;
  Family<Counter, ReportResult, kReportResults> closed_reports;
  Counter close_orders_received;
  Counter close_orders_applied;

  // Process lifecycle and logging.
  Family<Counter, ReloadResult, kReloadResults> config_reloads;
  Counter log_lines_dropped;

  Histogram& api_latency_of(ApiEndpoint e) noexcept { return api_latency[static_cast<std::size_t>(e)]; }
};

// The process-wide metrics.
Metrics& metrics() noexcept;

// Readiness for health checks: set while the relay accepts players.
void set_ready(bool ready) noexcept;
bool is_ready() noexcept;

}  // namespace korvu::metrics
