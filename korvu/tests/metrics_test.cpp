/*
 * Checks the metrics exposition text and the values behind it: escaping and value formatting in
 * TextWriter, histogram rendering, a whole page from render, the scrape-time CounterSource, HTTP
 * status classing and live process statistics. Each test builds its input by hand and compares the
 * output exactly or searches the page for whole lines. A Metrics object, a version string and
 * ProcessStats are the only inputs render needs.
 */
#include "korvu/metrics/exposition.hpp"
#include "korvu/metrics/metrics.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace korvu::metrics {
namespace {

TEST(MetricsText, EscapesHelpAndLabelValues) {
  std::string out;
  TextWriter w(out);
  w.family("x_total", "counter", "line one\nback\\slash \"quotes\" stay");
  w.sample("x_total", {{"path", "C:\\dir\n\"q\""}, {"b", ""}}, std::uint64_t{7});
  w.sample("x_total", {}, std::int64_t{-3});
  // HELP text escapes newline and backslash but keeps double quotes. Label values also escape
  // quotes. An empty label value is still written, and a sample without labels gets no braces.
  EXPECT_EQ(out,
            "# HELP x_total line one\\nback\\\\slash \"quotes\" stay\n"
            "# TYPE x_total counter\n"
            "x_total{path=\"C:\\\\dir\\n\\\"q\\\"\",b=\"\"} 7\n"
            "x_total -3\n");
}

TEST(MetricsText, FormatsSpecialAndFractionalValues) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {0.25, "0.25"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // The streamed expected text names the failing case in the report.
  for (const auto& c : cases) EXPECT_EQ(format_value(c.value), c.text) << c.text;
}

TEST(MetricsText, HistogramBucketsAreCumulativeWithSumAndCount) {
  static constexpr double kBounds[] = {0.1, 1.0};
  Histogram h(kBounds);
  h.observe(0.1);  // on a bound: counts in that bucket (le is "less or equal")
  h.observe(0.5);
  h.observe(3.0);
  std::string out;
  TextWriter w(out);
  w.histogram("lat_seconds", {{"endpoint", "open"}}, h);
  // Traced: 0.1 fills le=0.1 (1), 0.5 raises le=1 to 2, and 3.0 counts only under +Inf (3). The
  // sum is 0.1+0.5+3.0=3.6, and le is appended after the sample's own labels.
  EXPECT_EQ(out,
            "lat_seconds_bucket{endpoint=\"open\",le=\"0.1\"} 1\n"
            "lat_seconds_bucket{endpoint=\"open\",le=\"1\"} 2\n"
            "lat_seconds_bucket{endpoint=\"open\",le=\"+Inf\"} 3\n"
            "lat_seconds_sum{endpoint=\"open\"} 3.6\n"
            "lat_seconds_count{endpoint=\"open\"} 3\n");
}

TEST(MetricsText, PageHasEveryLabelCombinationAndBuildInfo) {
  Metrics m;
  m.connections_ended.at(CloseOutcome::Failure, Phase::Relaying).inc(2);
  m.api_requests.at(ApiEndpoint::Closed, StatusClass::ServerError).inc();
  m.connections_open[Phase::Login].inc();
  ProcessStats process;
  process.open_fds = 5;
  const std::string page = render(m, "1.2.3", process);
  // The version given to render becomes a label of a constant 1 sample.
  EXPECT_NE(page.find("vardel_korvu_build_info{version=\"1.2.3\"} 1\n"), std::string::npos);
  EXPECT_NE(page.find("vardel_korvu_connections_ended_total{outcome=\"failure\",phase=\"relaying\"} 2\n"),
            std::string::npos);
  // An untouched combination still appears with 0, so the page lists every outcome and phase pair.
  EXPECT_NE(page.find("vardel_korvu_connections_ended_total{outcome=\"closed\",phase=\"handshake\"} 0\n"),
            std::string::npos);
  EXPECT_NE(page.find("vardel_korvu_control_api_requests_total{endpoint=\"closed\",status_class=\"5xx\"} 1\n"),
            std::string::npos);
  EXPECT_NE(page.find("vardel_korvu_connections_open{phase=\"login\"} 1\n"), std::string::npos);
  EXPECT_NE(page.find("process_open_fds 5\n"), std::string::npos);
  EXPECT_EQ(page.find("process_max_fds"), std::string::npos);  // unknown values are left out
  EXPECT_EQ(page.back(), '\n');
}

TEST(MetricsSource, ReadsAtScrapeTimeAndNeverGoesDown) {
  CounterSource source;
  EXPECT_EQ(source.value(), 0u);
  std::uint64_t backing = 10;
  source.install([&backing] { return backing; });
  EXPECT_EQ(source.value(), 10u);
  backing = 4;  // a tally moving between two sums for an instant
  // The source reports the largest value read so far, and keeps it after remove().
  EXPECT_EQ(source.value(), 10u);
  backing = 12;
  EXPECT_EQ(source.value(), 12u);
  source.remove();
  EXPECT_EQ(source.value(), 12u);
}

TEST(MetricsStatus, ClassesByHundreds) {
  const struct {
    long status;
    StatusClass expected;
  } cases[] = {{0, StatusClass::Failed},        {100, StatusClass::Informational}, {200, StatusClass::Success},
               {299, StatusClass::Success},     {302, StatusClass::Redirect},      {404, StatusClass::ClientError},
               {503, StatusClass::ServerError}, {600, StatusClass::Failed}};
  // Values outside 100 to 599, here 0 and 600, fall into Failed.
  for (const auto& c : cases) EXPECT_EQ(status_class_of(c.status), c.expected) << c.status;
}

TEST(MetricsProcess, ReadsThisProcess) {
  const ProcessStats s = read_process_stats();
  // Every optional must be filled before the checks below dereference them.
  ASSERT_TRUE(s.open_fds && s.max_fds && s.resident_memory_bytes && s.virtual_memory_bytes && s.cpu_seconds &&
              s.start_time_seconds);
  EXPECT_GE(*s.open_fds, 3u);  // at least the standard streams
  EXPECT_LE(*s.open_fds, *s.max_fds);
  EXPECT_GT(*s.resident_memory_bytes, 0u);
  EXPECT_GE(*s.virtual_memory_bytes, *s.resident_memory_bytes);
  // The start time must be absolute epoch seconds, not a small relative count.
  EXPECT_GT(*s.start_time_seconds, 1.6e9);
}

}  // namespace
}  // namespace korvu::metrics
