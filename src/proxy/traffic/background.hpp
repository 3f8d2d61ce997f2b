#pragma once
// The traffic job: once every report interval it samples the connections the
// TrafficReporter holds, logs one "[TRAFFIC] report" line (throughput of the last
// interval, totals, the players online), reports each connection's totals to the
// control service and ends the connections the service names in its answers.
//
// The job is one coroutine on a strand of the runtime it is started on; cycles never
// overlap. The per-connection sampling and the player texts are computed on a small
// oneTBB arena (the work-stealing pool) while the job's thread waits for them. The
// API requests are made one after another. Events are written inside the span
// "traffic", target vardel_korvu::proxy::traffic::background.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "korvu/log.hpp"
#include "proxy/api/service.hpp"
#include "proxy/traffic/reporter.hpp"

namespace vardel_korvu::traffic {

// One connection's reading in one cycle.
struct TrafficSample {
  std::string cid;
  std::optional<std::string> player_name;
  std::optional<std::string> player_uuid;
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::uint64_t upload_delta = 0;    // since the previous cycle (0 if the counter went back)
  std::uint64_t download_delta = 0;
};

// What one cycle computed, for the report line.
struct TrafficReport {
  std::vector<TrafficSample> samples;  // in snapshot order
  std::vector<std::string> players;    // "name(uuid=...,up=...B,down=...B)", same order
  std::uint64_t total_upload_bytes = 0;
  std::uint64_t total_download_bytes = 0;
  double upload_mbps = 0;
  double download_mbps = 0;
};

// Samples `snapshot` (reading each entry's counters once and storing them as its new
// reported values) and aggregates: totals, and megabits per second of the deltas over
// `interval_secs` (0 when the interval is not positive).
TrafficReport sample_connections(const std::vector<std::shared_ptr<ActiveConnection>>& snapshot,
                                 double interval_secs);

// The texts as a debug list: ["a", "b \"quoted\""], each entry double-quoted with
// backslash escapes (\" \\ \n \r \t \0), and \u{ad} for every other character that is
// not printable or that extends a grapheme.
std::string debug_list(const std::vector<std::string>& items);

// One report cycle: snapshot, sample, the report line, the traffic reports and the
// close orders. Nothing is logged or sent when nothing is registered. Failed requests
// are logged and the cycle goes on; it never fails.
boost::asio::awaitable<void> run_report_cycle(TrafficReporter& reporter, api::ApiService& api,
                                              double interval_secs, const korvu::log::Span& span);

namespace detail {
struct JobControl;
}

// Owns the running job's stop switch. Releasing it (destruction, reset or stop())
// stops the job: a job waiting for its next cycle ends at once with a TRACE line, a
// cycle already under way runs to its end first. Move-only.
//
// Must be released while the executor the job runs on still exists (the main routine
// releases it at shutdown, before the runtime is torn down).
class TrafficJobHandle {
 public:
  TrafficJobHandle() noexcept;
  explicit TrafficJobHandle(std::shared_ptr<detail::JobControl> control) noexcept;
  ~TrafficJobHandle();
  TrafficJobHandle(TrafficJobHandle&&) noexcept;
  TrafficJobHandle& operator=(TrafficJobHandle&&) noexcept;
  TrafficJobHandle(const TrafficJobHandle&) = delete;
  TrafficJobHandle& operator=(const TrafficJobHandle&) = delete;

  // Stops the job (idempotent). Does not wait for it.
  void stop() noexcept;

 private:
  std::shared_ptr<detail::JobControl> control_;
};

// Starts the job as a task on `executor` (on a strand of its own) and returns at once.
// `reporter` and `api` must outlive the job (the process state owns them). `interval_ms` is
// `api.traffic_interval_ms`; the next wait starts when a cycle ends, so slow API
// requests lengthen the period and missed ticks are not made up.
[[nodiscard]] TrafficJobHandle start_traffic_job(boost::asio::any_io_executor executor,
                                                 TrafficReporter& reporter, api::ApiService& api,
                                                 std::uint64_t interval_ms);

// The interval as seconds for the rate computation: whole seconds plus the remaining
// milliseconds as a fraction.
double interval_seconds(std::uint64_t interval_ms) noexcept;

}  // namespace vardel_korvu::traffic
