/*
 * Tests the traffic job and its report cycle. ReportCycleTest runs one run_report_cycle per
 * run_cycle on an io_context driven by the test thread. A StubApi records the traffic calls and
 * scripts failures and close lists, and the tests move the counters of registered SessionRecords
 * between cycles. LogCapture provides the logged lines and fields to check. TrafficJobTest runs
 * the io_context on a thread of its own, starts the real job and checks that releasing its handle
 * ends it.
 */
#include "proxy/traffic/background.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "korvu/metrics/metrics.hpp"
#include "korvu/runtime/task.hpp"
#include "korvu/session/session.hpp"
#include "proxy/traffic/reporter.hpp"
#include "proxy/traffic/test_util.hpp"
#include "support/log_capture.hpp"

namespace vardel_korvu::traffic {
namespace {

using korvu::session::SessionRecord;
using testing::SocketPair;
using testing::StubApi;

class ReportCycleTest : public ::testing::Test {
 protected:
  // Registers a connection and returns its record, whose counters the test moves.
  SessionRecord add(const std::string& cid, std::uint64_t up, std::uint64_t down,
                    std::optional<std::string> name = std::nullopt, int client_fd = -1) {
    SessionRecord record;
    record.cells().upload.store(up);
    record.cells().download.store(down);
    // Tests that never check closing pass no socket (-1); the close tests pass a real descriptor
    // so the ending can be seen from the peer.
    reporter_->register_connection(record, cid, std::move(name), std::nullopt, client_fd, -1);
    return record;
  }

  // Five seconds by default, which makes the rates easy to work out by hand.
  void run_cycle(double interval_secs = 5.0) {
    boost::asio::co_spawn(ioc_, run_report_cycle(*reporter_, *api_, interval_secs, span_),
                          korvu::runtime::log_task_exit("report cycle"));
    // A previous run() that ran out of work leaves the context stopped; without restart() a second
    // cycle would never run.
    ioc_.restart();
    // Returns once the cycle coroutine has finished, so each run_cycle completes a full cycle.
    ioc_.run();
  }

  std::vector<korvu::testing::LogLine> reports() const { return logs_.with_message("[TRAFFIC] report"); }

  korvu::testing::LogCapture logs_;
  boost::asio::io_context ioc_;
  // Declared before reporter_, which is built from *api_ and from ioc_'s executor.
  std::shared_ptr<StubApi> api_ = std::make_shared<StubApi>();
  std::shared_ptr<TrafficReporter> reporter_ = std::make_shared<TrafficReporter>(*api_, ioc_.get_executor());
  korvu::log::Span span_ = korvu::log::Span::create("traffic");
};

TEST(TrafficInterval, SecondsKeepTheMillisecondFraction) {
  // 1500 ms gives 1 whole second plus 500,000,000 ns / 1e9, which is 1.5.
  EXPECT_EQ(interval_seconds(5000), 5.0);
  EXPECT_EQ(interval_seconds(1500), 1.5);
  EXPECT_EQ(interval_seconds(0), 0.0);
}

TEST_F(ReportCycleTest, RatesComeFromTheDeltasAndReportsCarryTheTotals) {
  // Nothing has been reported yet, so the whole 10,000,000 bytes count as this cycle's delta.
  SessionRecord record = add("a", 10'000'000, 0, "Steve");
  run_cycle(interval_seconds(5000));

  ASSERT_EQ(reports().size(), 1u);
  auto first = reports()[0];
  EXPECT_EQ(first.target, "vardel_korvu::proxy::traffic::background");
  std::vector<std::string> names;
  for (const auto& [name, value] : first.fields) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"upload_mbps", "download_mbps", "total_upload_bytes",
                                             "total_download_bytes", "active", "players"}));
  // 10,000,000 bytes × 8 / (1,000,000 × 5 s) = 16 megabits per second.
  EXPECT_DOUBLE_EQ(std::stod(*first.field("upload_mbps")), 16.0);
  EXPECT_DOUBLE_EQ(std::stod(*first.field("download_mbps")), 0.0);
  EXPECT_EQ(first.field("total_upload_bytes"), "10000000");
  EXPECT_EQ(first.field("active"), "1");
  // A missing UUID is shown as "-".
  EXPECT_EQ(first.field("players"), R"x(["Steve(uuid=-,up=10000000B,down=0B)"])x");

  // Nothing new: no throughput, same totals, and the report again carries totals.
  run_cycle(interval_seconds(5000));
  auto second = reports().at(1);
  // The first cycle stored 10,000,000 as the reported value, so the delta is now 0.
  EXPECT_DOUBLE_EQ(std::stod(*second.field("upload_mbps")), 0.0);
  EXPECT_EQ(second.field("total_upload_bytes"), "10000000");

  // Some more: only the new bytes count towards the rate.
  record.cells().upload.fetch_add(1'250'000);
  record.cells().download.fetch_add(2'500'000);
  run_cycle(interval_seconds(5000));
  auto third = reports().at(2);
  // 1,250,000 × 8 / 5,000,000 = 2.0, and for download 2,500,000 × 8 / 5,000,000 = 4.0.
  EXPECT_DOUBLE_EQ(std::stod(*third.field("upload_mbps")), 2.0);
  EXPECT_DOUBLE_EQ(std::stod(*third.field("download_mbps")), 4.0);
  EXPECT_EQ(third.field("total_upload_bytes"), "11250000");

  // The API gets running totals rather than deltas, and gets them every cycle while the totals are
  // non-zero, even when nothing changed.
  EXPECT_EQ(api_->traffic_calls(), (std::vector<StubApi::Call>{
                                       {"a", 10'000'000, 0}, {"a", 10'000'000, 0}, {"a", 11'250'000, 2'500'000}}));
}

TEST_F(ReportCycleTest, SamplingSumsEveryConnectionInSnapshotOrder) {
  std::vector<SessionRecord> records;
  // Upload i and download 2i for i from 0 to 63: totals of 2016 and 4032, so the download total is
  // twice the upload total.
  for (int i = 0; i < 64; ++i) records.push_back(add("c" + std::to_string(i), i, 2 * i));
  auto snapshot = reporter_->snapshot();
  // A zero interval exercises the guard in the rate computation.
  TrafficReport report = sample_connections(snapshot, 0.0);

  ASSERT_EQ(report.samples.size(), snapshot.size());
  std::uint64_t up = 0;
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    EXPECT_EQ(report.samples[i].cid, snapshot[i]->cid);
    EXPECT_EQ(report.samples[i].upload_total, snapshot[i]->upload_total());
    // With no player name, each text starts with "-(".
    EXPECT_EQ(report.players[i].substr(0, 2), "-(");
    // Sampling stores each total as the new reported value, which is the baseline for the next
    // delta.
    EXPECT_EQ(snapshot[i]->reported_upload.load(), snapshot[i]->upload_total());
    up += report.samples[i].upload_total;
  }
  EXPECT_EQ(report.total_upload_bytes, up);
  EXPECT_EQ(report.total_download_bytes, 2 * up);
  // A zero interval gives no rates rather than a division by zero.
  EXPECT_EQ(report.upload_mbps, 0.0);
}

TEST_F(ReportCycleTest, NothingRegisteredMeansNoLineAndNoRequest) {
  // An empty snapshot makes the cycle return before logging or sending anything.
  run_cycle();
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(api_->traffic_calls().empty());
}

TEST_F(ReportCycleTest, ConnectionWithoutBytesIsListedButNotReported) {
  add("idle", 0, 0, "Idle");
  add("busy", 5, 7);
  run_cycle();

  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].field("active"), "2");
  EXPECT_NE(reports()[0].field("players")->find(R"x("Idle(uuid=-,up=0B,down=0B)")x"), std::string::npos);
  // "idle" has both totals at zero, so it is listed in the report but not sent.
  EXPECT_EQ(api_->traffic_calls(), (std::vector<StubApi::Call>{{"busy", 5, 7}}));
}

TEST_F(ReportCycleTest, CloseListEndsTheRegisteredIdsAndCountsEveryId) {
  SocketPair client = SocketPair::make();
  // "a" relays nothing, so it is never reported itself, but its real socket shows whether it gets
  // closed.
  add("a", 0, 0, std::nullopt, client.local.get());
  add("r", 1, 1);
  // "b" is not registered, so closing it finds nothing and only "a" produces a close line.
  api_->end_on_report("r", {"a", "b"});
  run_cycle();

  auto closed = logs_.with_message("closed connection requested by traffic api");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].level, korvu::log::Level::Warn);
  EXPECT_EQ(closed[0].fields, (decltype(closed[0].fields){{"cid", "a"}}));
  auto list = logs_.find("traffic api requested connection close list");
  ASSERT_TRUE(list);
  // close_count counts every id in the answer, including the unknown one.
  EXPECT_EQ(list->fields, (decltype(list->fields){{"cid", "r"}, {"close_count", "2"}}));
  // The peer reading to end-of-file shows that the connection's relay was ended.
  EXPECT_TRUE(testing::reads_to_eof(client.peer.get()));
  // The job ends the relay; removing the connection is finalization's part.
  EXPECT_EQ(reporter_->active_count(), 2);
}

TEST_F(ReportCycleTest, FailedTrafficReportIsLoggedAndTheCycleGoesOn) {
  add("bad", 1, 0);
  add("good", 2, 0);
  api_->fail_traffic("bad");
  run_cycle();

  auto failed = logs_.find("failed to report traffic api event");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, korvu::log::Level::Warn);
  EXPECT_EQ(failed->fields, (decltype(failed->fields){{"error", "traffic api request failed: connection refused"},
                                                      {"cid", "bad"}}));
  // The failure of "bad" does not stop the loop: "good" is still sent.
  EXPECT_EQ(api_->traffic_calls().size(), 2u);

  // The next cycle reports again (no retry within the cycle, no lost connection).
  run_cycle();
  // Two more calls: the failed connection is simply reported again in the next cycle.
  EXPECT_EQ(api_->traffic_calls().size(), 4u);
  EXPECT_EQ(reporter_->active_count(), 2);
}

TEST_F(ReportCycleTest, MockModeLogsTheReportButSendsAndEndsNothing) {
  api_ = std::make_shared<StubApi>(/*mock=*/true);
  // Rebuilt so the reporter uses the mock stub.
  reporter_ = std::make_shared<TrafficReporter>(*api_, ioc_.get_executor());
  SocketPair client = SocketPair::make();
  add("a", 9, 9, std::nullopt, client.local.get());
  // If the mock check did not skip the request, this order would close "a" and its peer would
  // become readable.
  api_->end_on_report("a", {"a"});
  run_cycle();

  EXPECT_EQ(reports().size(), 1u);
  EXPECT_TRUE(api_->traffic_calls().empty());
  EXPECT_TRUE(testing::nothing_readable(client.peer.get()));
}

// Counters of one cycle: traffic reports by result, close orders received and applied.
TEST_F(ReportCycleTest, CycleCountsReportsAndCloseOrders) {
  // The metrics are process-wide, so the test compares differences against these starting values.
  auto& m = korvu::metrics::metrics();
  using korvu::metrics::ReportResult;
  const std::uint64_t sent = m.traffic_reports[ReportResult::Sent].value();
  const std::uint64_t failed = m.traffic_reports[ReportResult::Failed].value();
  const std::uint64_t received = m.close_orders_received.value();
  const std::uint64_t applied = m.close_orders_applied.value();

  SocketPair client = SocketPair::make();
  add("a", 0, 0, std::nullopt, client.local.get());  // nothing relayed: not reported
  add("r", 1, 1);
  add("bad", 1, 0);
  api_->end_on_report("r", {"a", "b", "a"});  // "b" is unknown, the second "a" already ended
  api_->fail_traffic("bad");
  run_cycle();

  // One send for "r" and one failure for "bad"; "a" is skipped because it has no bytes.
  EXPECT_EQ(m.traffic_reports[ReportResult::Sent].value() - sent, 1u);
  EXPECT_EQ(m.traffic_reports[ReportResult::Failed].value() - failed, 1u);
  // The duplicate "a" counts as received, but only the first close of "a" is applied.
  EXPECT_EQ(m.close_orders_received.value() - received, 3u);
  EXPECT_EQ(m.close_orders_applied.value() - applied, 1u);
}

TEST(DebugList, QuotesAndEscapesEveryEntry) {
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"a(uuid=-,up=0B,down=0B)", "b"}), R"x(["a(uuid=-,up=0B,down=0B)", "b"])x");
  EXPECT_EQ(debug_list({"q\"b\\\n\t\r"}), R"x(["q\"b\\\n\t\r"])x");
  EXPECT_EQ(debug_list({std::string("nul\0bell\x07", 9)}), R"x(["nul\0bell\u{7}"])x");
  EXPECT_EQ(debug_list({"Grüße"}), "[\"Grüße\"]");
}

// Beyond ASCII controls: what is invisible or not printable, and combining marks,
// are written \u{...}; printable text of any script stays as it is.
TEST(DebugList, EscapesNonPrintableAndCombiningCharacters) {
  struct Case {
    const char* name;
    const char* shown;
  };
  // U+00A0 and U+3000 are space separators and get escaped, while the ASCII space is excluded by
  // the pattern's lookahead.
  const Case cases[] = {
      {"soft\u00ADhyphen", R"x(["soft\u{ad}hyphen"])x"},
      {"zero\u200Bwidth\u200D", R"x(["zero\u{200b}width\u{200d}"])x"},
      {"line\u2028sep\u2029", R"x(["line\u{2028}sep\u{2029}"])x"},
      {"\uFEFFbom", R"x(["\u{feff}bom"])x"},
      {"no\u00A0break, ideographic\u3000space", R"x(["no\u{a0}break, ideographic\u{3000}space"])x"},
      {"rtl\u202Eoverride", R"x(["rtl\u{202e}override"])x"},
      {"e\u0301 and a\u20DD", R"x(["e\u{301} and a\u{20dd}"])x"},
      {"c1\u0085 del\x7f", R"x(["c1\u{85} del\u{7f}"])x"},
      {"private\uE000 unassigned\u0378 tag\U000E0041", R"x(["private\u{e000} unassigned\u{378} tag\u{e0041}"])x"},
      {"Gr\u00FC\u00DFe \u4E16\u754C \U0001F600 caf\u00E9", "[\"Gr\u00FC\u00DFe \u4E16\u754C \U0001F600 caf\u00E9\"]"},
  };
  // Streaming the name puts the failing input in the failure message.
  for (const Case& c : cases) EXPECT_EQ(debug_list({c.name}), c.shown) << c.name;
}

// The job on a runtime thread of its own.
class TrafficJobTest : public ::testing::Test {
 protected:
  // Runs the context until it runs out of work (the job ended); false if it is
  // still busy after the bound.
  bool runtime_finishes() {
    // The bound makes a job that never ends fail the test instead of hanging it.
    return runner_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  void start_runtime() {
    // run() returns once the job has ended and no other work is left on the context.
    runner_ = std::async(std::launch::async, [this] { ioc_.run(); });
  }
  void TearDown() override {
    // stop() makes run() return even if the job is still running, so the wait below cannot block.
    ioc_.stop();
    if (runner_.valid()) runner_.wait();
  }

  korvu::testing::LogCapture logs_;
  boost::asio::io_context ioc_;
  std::future<void> runner_;
  std::shared_ptr<StubApi> api_ = std::make_shared<StubApi>();
  std::shared_ptr<TrafficReporter> reporter_ = std::make_shared<TrafficReporter>(*api_, ioc_.get_executor());
};

TEST_F(TrafficJobTest, ReportsEveryIntervalUntilTheHandleIsReleased) {
  SessionRecord record;
  record.cells().upload.store(100);
  reporter_->register_connection(record, "a", std::nullopt, std::nullopt, -1, -1);
  // A 1 ms interval gives several cycles quickly; the optional lets reset() release the handle.
  std::optional<TrafficJobHandle> job = start_traffic_job(ioc_.get_executor(), *reporter_, *api_, 1);
  start_runtime();

  ASSERT_TRUE(api_->wait_for_traffic_calls(3));
  // Destroying the handle posts the stop to the job's strand.
  job.reset();
  ASSERT_TRUE(runtime_finishes());
  auto exit = logs_.find("traffic reporter loop received shutdown signal, exiting");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->level, korvu::log::Level::Trace);
  EXPECT_EQ(exit->target, "vardel_korvu::proxy::traffic::background");
}

TEST_F(TrafficJobTest, ReleasingTheHandleEndsAWaitingJobAtOnce) {
  // An hour-long interval: only the shutdown notification can end this wait.
  TrafficJobHandle job = start_traffic_job(ioc_.get_executor(), *reporter_, *api_, 3'600'000);
  start_runtime();
  // The posted stop cancels the timer, and the job sees `stopped` and exits without running a
  // cycle.
  job.stop();
  ASSERT_TRUE(runtime_finishes());
  EXPECT_TRUE(logs_.find("traffic reporter loop received shutdown signal, exiting"));
  EXPECT_TRUE(logs_.with_message("[TRAFFIC] report").empty());
}

}  // namespace
}  // namespace vardel_korvu::traffic
