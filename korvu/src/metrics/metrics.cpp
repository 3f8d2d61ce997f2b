/*
 * Holds the process-wide metric building blocks: a histogram that counts observations into buckets
 * split by fixed sorted upper bounds, a counter that reads an installed callback but never reports
 * less than an earlier reading, label strings for the enums used as metric labels, and the mapping
 * of HTTP status codes to classes. All counting uses relaxed atomics, so writers never block, but
 * readers get no consistent snapshot across fields. The shared Metrics instance and the readiness
 * flag are reached through free functions.
 */
#include "korvu/metrics/metrics.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace korvu::metrics {

Histogram::Histogram(std::span<const double> bounds) noexcept : bounds_(bounds) {
  assert(bounds.size() <= kMaxBounds);
  assert(std::is_sorted(bounds.begin(), bounds.end()));
}

void Histogram::observe(double value) noexcept {
  // lower_bound finds the first bound not below value, so a value equal to a bound counts in that
  // bound's bucket. With bounds {1, 5, 10}, 5 goes to index 1, 0.5 to index 0 and 11 to index 3,
  // the slot past the last bound.
  const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value);
  buckets_[static_cast<std::size_t>(at - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

// Sums buckets 0 through i, so the result counts observations at or below bounds_[i]. An i at or
// past bounds_.size() is clamped to include the slot past the last bound, which gives the total.
// With bounds {1, 5, 10}, cumulative(1) counts everything up to 5.
std::uint64_t Histogram::cumulative(std::size_t i) const noexcept {
  std::uint64_t total = 0;
  for (std::size_t b = 0; b <= i && b <= bounds_.size(); ++b) total += buckets_[b].load(std::memory_order_relaxed);
  return total;
}

void CounterSource::install(std::function<std::uint64_t()> source) {
  std::lock_guard lock(mutex_);
  source_ = std::move(source);
}

// Reads the installed source under the mutex, then raises last_ to that reading, so a source that
// goes backwards never shows: with last_ at 100 and a reading of 90, 100 is returned and last_
// stays. Without a source, the last stored reading comes back.
std::uint64_t CounterSource::value() const {
  std::uint64_t now = 0;
  {
    std::lock_guard lock(mutex_);
    if (!source_) return last_.load(std::memory_order_relaxed);
    now = source_();
  }
  std::uint64_t last = last_.load(std::memory_order_relaxed);
  // On failure, compare_exchange_weak reloads last. The loop therefore ends once another thread
  // has stored a value at least as large or this store has succeeded, and max covers both cases.
  while (now > last && !last_.compare_exchange_weak(last, now, std::memory_order_relaxed)) {
  }
  return std::max(now, last);
}

std::string_view label_text(Phase v) noexcept {
  switch (v) {
    case Phase::Handshake: return "handshake";
    case Phase::Status: return "status";
    case Phase::Login: return "login";
    case Phase::ControlApiWait: return "control_api_wait";
    case Phase::Relaying: return "relaying";
  }
  return "";
}

std::string_view label_text(CloseOutcome v) noexcept {
  switch (v) {
    case CloseOutcome::Closed: return "closed";
    case CloseOutcome::Disconnect: return "disconnect";
    case CloseOutcome::Failure: return "failure";
  }
  return "";
}

// The two-valued labels use a ternary, so any value other than the first enumerator gets the
// second label.
std::string_view label_text(StatusMode v) noexcept { return v == StatusMode::Local ? "local" : "upstream"; }
std::string_view label_text(StatusResult v) noexcept { return v == StatusResult::Answered ? "answered" : "failed"; }

std::string_view label_text(PingMode v) noexcept {
  switch (v) {
    case PingMode::Local: return "local";
    case PingMode::ZeroMs: return "zero_ms";
    case PingMode::Passthrough: return "passthrough";
    case PingMode::Disconnect: return "disconnect";
  }
  return "";
}

std::string_view label_text(LoginResult v) noexcept {
  switch (v) {
    case LoginResult::Admitted: return "admitted";
    case LoginResult::Denied: return "denied";
    case LoginResult::ControlApiError: return "control_api_error";
  }
  return "";
}

std::string_view label_text(ApiEndpoint v) noexcept {
  switch (v) {
    case ApiEndpoint::Open: return "open";
    case ApiEndpoint::Traffic: return "traffic";
    case ApiEndpoint::Closed: return "closed";
  }
  return "";
}

std::string_view label_text(StatusClass v) noexcept {
  switch (v) {
    case StatusClass::Informational: return "1xx";
    case StatusClass::Success: return "2xx";
    case StatusClass::Redirect: return "3xx";
    case StatusClass::ClientError: return "4xx";
    case StatusClass::ServerError: return "5xx";
    case StatusClass::Failed: return "error";
  }
  return "";
}

std::string_view label_text(Direction v) noexcept { return v == Direction::Upload ? "upload" : "download"; }

std::string_view label_text(Engine v) noexcept {
  switch (v) {
    case Engine::Async: return "async";
    case Engine::IoUring: return "io_uring";
    case Engine::Splice: return "splice";
  }
  return "";
}

std::string_view label_text(FallbackKind v) noexcept {
  switch (v) {
    case FallbackKind::IoUringToThreadCopy: return "io_uring_to_thread_copy";
    case FallbackKind::SplicePipesUnavailable: return "splice_pipes_unavailable";
    case FallbackKind::SpliceToCopy: return "splice_to_copy";
  }
  return "";
}

std::string_view label_text(ReportResult v) noexcept { return v == ReportResult::Sent ? "sent" : "failed"; }
std::string_view label_text(ReloadResult v) noexcept { return v == ReloadResult::Success ? "success" : "failure"; }

std::string_view label_text(LimitReason v) noexcept {
  switch (v) {
    case LimitReason::MaxConnections: return "max_connections";
    case LimitReason::MaxConnectionsPerIp: return "max_connections_per_ip";
    case LimitReason::NewConnectionsPerIp: return "new_connections_per_ip";
    case LimitReason::MaxPendingConnections: return "max_pending_connections";
  }
  return "";
}

std::string_view label_text(ProxyHeaderOutcome v) noexcept {
  switch (v) {
    case ProxyHeaderOutcome::Accepted: return "accepted";
    case ProxyHeaderOutcome::Local: return "local";
    case ProxyHeaderOutcome::Missing: return "missing";
    case ProxyHeaderOutcome::Invalid: return "invalid";
    case ProxyHeaderOutcome::UnsupportedFamily: return "unsupported_family";
  }
  return "";
}

// Codes 100 to 599 map to their hundreds class, e.g. 404 to ClientError. Anything else, including
// 0 and negatives, is Failed, labelled "error".
StatusClass status_class_of(long status) noexcept {
  if (status >= 100 && status <= 199) return StatusClass::Informational;
  if (status >= 200 && status <= 299) return StatusClass::Success;
  if (status >= 300 && status <= 399) return StatusClass::Redirect;
  if (status >= 400 && status <= 499) return StatusClass::ClientError;
  if (status >= 500 && status <= 599) return StatusClass::ServerError;
  return StatusClass::Failed;
}

Metrics& metrics() noexcept {
  // Never destroyed: threads that outlive the main routine (the log writer, the
  // blocking pool) may still count.
  static Metrics* const instance = new Metrics();
  return *instance;
}

namespace {
// Relaxed ordering: readers see the flag change eventually, with no ordering against other memory.
std::atomic<bool> ready{false};
}  // namespace

void set_ready(bool value) noexcept { ready.store(value, std::memory_order_relaxed); }
bool is_ready() noexcept { return ready.load(std::memory_order_relaxed); }

}  // namespace korvu::metrics
