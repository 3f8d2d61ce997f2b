#pragma once
// The Prometheus text exposition format (version 0.0.4): a writer for families and
// samples, the relay's whole page, and the standard process metrics from /proc.
//
// Pure functions over the metric cells; called by the metrics listener on a scrape.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "korvu/metrics/metrics.hpp"

namespace korvu::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view name;
  std::string_view value;
};

// Appends lines to a string. Names are written as given (the caller's are fixed
// texts); help texts and label values are escaped as the format requires.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(&out) {}

  // "# HELP name help" and "# TYPE name type"; type is counter, gauge or histogram.
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, double value);
  // name_bucket{labels..., le="..."} for each bound and +Inf, then name_sum and name_count.
  void histogram(std::string_view name, std::initializer_list<Label> labels, const Histogram& h);

 private:
  void labels(std::initializer_list<Label> labels, std::optional<std::string_view> le);
  std::string* out_;
};

// A number as the format writes it: shortest round-trip text, "+Inf", "-Inf", "NaN".
std::string format_value(double value);

// The standard process metrics, read from /proc/self (absent values are left out).
struct ProcessStats {
  std::optional<double> cpu_seconds;
  std::optional<double> start_time_seconds;
  std::optional<std::uint64_t> resident_memory_bytes;
  std::optional<std::uint64_t> virtual_memory_bytes;
  std::optional<std::uint64_t> open_fds;
  std::optional<std::uint64_t> max_fds;
};
ProcessStats read_process_stats();

// The whole page: every metric of `m` (every label combination, zeros included), the
// build information with `version`, and the process metrics.
std::string render(const Metrics& m, std::string_view version, const ProcessStats& process);

}  // namespace korvu::metrics
