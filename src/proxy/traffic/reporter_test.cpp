/*
 * Tests TrafficReporter against a StubApi on an io_context that runs only when a test calls
 * run_tasks, so closed reports stay pending until then. The tests cover log lines and fields,
 * replacement under one id, failed reports, metrics, live byte sums, and the socket duplicates
 * behind close orders. Passing -1 as a descriptor registers a connection without duplicating any
 * socket. SocketPair supplies real sockets whose peer shows whether a socket is still open.
 */
#include "proxy/traffic/reporter.hpp"

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "korvu/metrics/metrics.hpp"
#include "korvu/session/session.hpp"
#include "proxy/traffic/test_util.hpp"
#include "support/log_capture.hpp"

namespace vardel_korvu::traffic {
namespace {

using korvu::session::SessionRecord;
using testing::SocketPair;
using testing::StubApi;

class ReporterTest : public ::testing::Test {
 protected:
  // The record's span carries connection_id "x", which log lines written inside the span expose.
  SessionRecord session_with_bytes(std::uint64_t up, std::uint64_t down) {
    SessionRecord record(korvu::log::Span::create("connection", {{"connection_id", "x"}}));
    record.cells().upload.store(up);
    record.cells().download.store(down);
    return record;
  }

  // Runs the closed-report tasks started so far to completion.
  void run_tasks() {
    // run returns once it is out of work and leaves the context stopped, so without restart a
    // second call would run nothing.
    ioc_.restart();
    ioc_.run();
  }

  korvu::testing::LogCapture logs_;
  boost::asio::io_context ioc_;
  // Declared before reporter_, so the stub outlives the reporter that holds a reference to it.
  std::shared_ptr<StubApi> api_ = std::make_shared<StubApi>();
  TrafficReporter reporter_{*api_, ioc_.get_executor()};
};

TEST_F(ReporterTest, RegisteredConnectionIsFinishedAndReportedClosedWithTheFinalCounts) {
  // Descriptors of -1 mean no duplicates and no dup WARN line.
  reporter_.register_connection(session_with_bytes(0, 0), "KRVU-1", "Steve", "8667ba71-b85a-4004-af54-457a9734eed7",
                                -1, -1);
  auto registered = logs_.find("[TRAFFIC] registered connection");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->target, "vardel_korvu::proxy::traffic::reporter");
  // "active" is 1 because the count is read after the insert.
  EXPECT_EQ(registered->fields, (decltype(registered->fields){{"cid", "KRVU-1"},
                                                              {"active", "1"},
                                                              {"player_name", "Steve"},
                                                              {"player_uuid", "8667ba71-b85a-4004-af54-457a9734eed7"}}));
  EXPECT_EQ(registered->span_field("connection_id"), "x");

  reporter_.finish("KRVU-1", 1234, 5678);
  EXPECT_EQ(reporter_.active_count(), 0);
  EXPECT_EQ(logs_.find("[TRAFFIC] finish requested")->field("active_before"), "1");
  EXPECT_EQ(logs_.find("[TRAFFIC] removed active connection")->field("active_after"), "0");
  // The report is a task of its own: nothing is sent before it runs.
  EXPECT_TRUE(api_->closed_calls().empty());

  run_tasks();
  // Each Call holds the id, the upload count as send and the download count as recv.
  EXPECT_EQ(api_->closed_calls(), (std::vector<StubApi::Call>{{"KRVU-1", 1234, 5678}}));
  auto closed = logs_.find("[TRAFFIC] connection closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->fields, (decltype(closed->fields){{"cid", "KRVU-1"},
                                                      {"player_name", "Steve"},
                                                      {"player_uuid", "8667ba71-b85a-4004-af54-457a9734eed7"},
                                                      {"upload_bytes", "1234"},
                                                      {"download_bytes", "5678"}}));
  EXPECT_FALSE(logs_.find("failed to report closed api event"));
}

TEST_F(ReporterTest, MissingNameAndUuidAreWrittenAsDash) {
  reporter_.register_connection(session_with_bytes(0, 0), "a", std::nullopt, std::nullopt, -1, -1);
  reporter_.finish("a", 0, 0);
  run_tasks();
  for (const char* message : {"[TRAFFIC] registered connection", "[TRAFFIC] connection closed"}) {
    auto line = logs_.find(message);
    ASSERT_TRUE(line) << message;
    EXPECT_EQ(line->field("player_name"), "-") << message;
    EXPECT_EQ(line->field("player_uuid"), "-") << message;
  }
}

TEST_F(ReporterTest, LaterRegistrationUnderTheSameIdReplacesTheEntryAndASecondFinishFindsNothing) {
  SessionRecord first = session_with_bytes(1, 1);
  SessionRecord second = session_with_bytes(2, 2);
  SocketPair first_client = SocketPair::make();
  // Only the first registration duplicates a real socket; its closer is replaced by the second
  // registration.
  reporter_.register_connection(first, "dup", "A", std::nullopt, first_client.local.get(), -1);
  reporter_.register_connection(second, "dup", "B", std::nullopt, -1, -1);

  EXPECT_EQ(reporter_.active_count(), 1);
  EXPECT_EQ(logs_.with_message("[TRAFFIC] registered connection").back().field("active"), "1");
  auto entries = reporter_.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  // Equal shared cells identify the second session's record.
  EXPECT_EQ(entries[0]->session.shared_cells(), second.shared_cells());
  EXPECT_EQ(entries[0]->player_name, "B");
  entries.clear();
  // The replaced connection's duplicate is gone: once its own socket closes, its peer
  // sees the end of the stream.
  first_client.local.reset();
  // End of stream here shows the replacement closed the first duplicate; a kept duplicate would
  // hold the socket open.
  EXPECT_TRUE(testing::reads_to_eof(first_client.peer.get()));

  // The first finish removes the replacing entry and reports 2/2. The second finds nothing, logs a
  // WARN with active 0 and sends no report.
  reporter_.finish("dup", 2, 2);
  reporter_.finish("dup", 1, 1);
  run_tasks();
  auto missing = logs_.find("[TRAFFIC] finish could not find active connection");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->level, korvu::log::Level::Warn);
  EXPECT_EQ(missing->fields, (decltype(missing->fields){{"cid", "dup"}, {"active", "0"}}));
  EXPECT_EQ(api_->closed_calls(), (std::vector<StubApi::Call>{{"dup", 2, 2}}));
  EXPECT_EQ(logs_.with_message("[TRAFFIC] connection closed").size(), 1u);
}

TEST_F(ReporterTest, FailedClosedReportIsLoggedOnceAndNotRetried) {
  api_->fail_closed();
  reporter_.register_connection(session_with_bytes(0, 0), "a", "Alex", std::nullopt, -1, -1);
  reporter_.finish("a", 3, 4);
  run_tasks();

  auto failed = logs_.find("failed to report closed api event");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, korvu::log::Level::Warn);
  EXPECT_EQ(failed->fields, (decltype(failed->fields){{"error", "closed api request failed: connection refused"},
                                                      {"cid", "a"}}));
  // A single call: a failed report is not retried, and the entry is still removed.
  EXPECT_EQ(api_->closed_calls().size(), 1u);
  EXPECT_EQ(reporter_.active_count(), 0);
}

TEST_F(ReporterTest, ClosedReportsAreCountedByResultAndTheMockSendsNone) {
  using korvu::metrics::ReportResult;
  struct Case {
    const char* name;
    bool mock;
    bool fail;
    std::uint64_t sent;
    std::uint64_t failed;
  };
  const Case cases[] = {
      {"answered", false, false, 1, 0},
      {"failed", false, true, 0, 1},
      {"mock", true, false, 0, 0},
  };
  // The metrics are process-wide, so each case compares deltas against values read before it runs.
  auto& closed = korvu::metrics::metrics().closed_reports;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The constructor flag makes is_mock true, which skips the metric update.
    auto api = std::make_shared<StubApi>(c.mock);
    if (c.fail) api->fail_closed();
    // Each reporter shares ioc_, and its pending task finishes inside run_tasks before the
    // reporter leaves scope.
    TrafficReporter reporter(*api, ioc_.get_executor());
    const std::uint64_t sent = closed[ReportResult::Sent].value();
    const std::uint64_t failed = closed[ReportResult::Failed].value();
    reporter.register_connection(session_with_bytes(1, 2), "a", std::nullopt, std::nullopt, -1, -1);
    reporter.finish("a", 1, 2);
    run_tasks();
    EXPECT_EQ(closed[ReportResult::Sent].value() - sent, c.sent);
    EXPECT_EQ(closed[ReportResult::Failed].value() - failed, c.failed);
  }
}

TEST_F(ReporterTest, LiveBytesSumTheRegisteredConnectionsAsTheyRelay) {
  SessionRecord first = session_with_bytes(10, 100);
  reporter_.register_connection(first, "a", std::nullopt, std::nullopt, -1, -1);
  reporter_.register_connection(session_with_bytes(1, 2), "b", std::nullopt, std::nullopt, -1, -1);
  // The counters are read live, so a change after registration shows up: uploads 10+5+1=16,
  // downloads 100+2=102.
  first.cells().upload.fetch_add(5);
  EXPECT_EQ(reporter_.live_bytes().upload, 16u);
  EXPECT_EQ(reporter_.live_bytes().download, 102u);
  // Once "a" is removed only "b" remains. The counts passed to finish do not enter the sum.
  reporter_.finish("a", 15, 100);
  EXPECT_EQ(reporter_.live_bytes().upload, 1u);
  EXPECT_EQ(reporter_.live_bytes().download, 2u);
  run_tasks();
}

TEST_F(ReporterTest, CloseOrderReachesTheRegisteredSocketsEvenAfterTheirNumbersAreReused) {
  SocketPair client = SocketPair::make();
  SocketPair upstream = SocketPair::make();
  reporter_.register_connection(session_with_bytes(0, 0), "a", std::nullopt, std::nullopt, client.local.get(),
                                upstream.local.get());

  // The relay closes its descriptors; the next connection may get the same numbers.
  client.local.reset();
  upstream.local.reset();
  SocketPair unrelated = SocketPair::make();

  EXPECT_TRUE(reporter_.close_connection("a"));
  EXPECT_TRUE(testing::reads_to_eof(client.peer.get()));
  EXPECT_TRUE(testing::reads_to_eof(upstream.peer.get()));
  // The unrelated connection is untouched.
  ASSERT_EQ(::send(unrelated.peer.get(), "hi", 2, MSG_NOSIGNAL), 2);
  EXPECT_EQ(testing::read_some(unrelated.local.get()), "hi");

  // A close order is executed once; finish afterwards still reports the connection.
  EXPECT_FALSE(reporter_.close_connection("a"));
  reporter_.finish("a", 0, 0);
  run_tasks();
  EXPECT_EQ(api_->closed_calls().size(), 1u);
}

TEST_F(ReporterTest, FinishReleasesTheSocketDuplicates) {
  SocketPair client = SocketPair::make();
  reporter_.register_connection(session_with_bytes(0, 0), "a", std::nullopt, std::nullopt, client.local.get(), -1);
  client.local.reset();
  // While registered, the duplicate keeps the socket open...
  EXPECT_TRUE(testing::nothing_readable(client.peer.get()));
  reporter_.finish("a", 0, 0);
  // ...and finish lets go of it, so the player sees the connection end.
  EXPECT_TRUE(testing::reads_to_eof(client.peer.get()));
  // finish also removed the closer, so no close order can find the id.
  EXPECT_FALSE(reporter_.close_connection("a"));
}

}  // namespace
}  // namespace vardel_korvu::traffic
