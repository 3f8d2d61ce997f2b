/*
 * Exercises the session layer's bookkeeping: the write-once connection id cell, SessionRecord
 * copies that share one set of cells, the per-phase open-connections gauge, SessionRegistry
 * counting, disconnect classification and finalize_connection. Most tests build a record, give it
 * an id with session_with_id, register it, then hand finalize_connection a ConnectionReport, a
 * HandledConnection or an Error together with the record, the registry and a TrafficSink. The
 * FinalizeTest fixture shares one registry, a recording sink and a log capture, and reads back the
 * lines logged under the finalize target. Metrics are process-wide, so the gauge and counter tests
 * compare against values read before acting.
 */
#include <chrono>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/elapsed.hpp"
#include "korvu/log.hpp"
#include "korvu/metrics/metrics.hpp"
#include "korvu/result.hpp"
#include "korvu/session/registry.hpp"
#include "korvu/session/report.hpp"
#include "korvu/session/session.hpp"
#include "korvu/session/traffic_sink.hpp"
#include "korvu/connection/finalize.hpp"
#include "support/log_capture.hpp"

namespace {

using korvu::Error;
using korvu::IoKind;
using korvu::log::Level;
using korvu::session::ConnectionReport;
using korvu::session::HandledConnection;
using korvu::session::RelayMode;
using korvu::session::SessionRecord;
using korvu::session::SessionRegistry;

using korvu::testing::LogLine;

// Keeps the logged order, so comparing with a vector checks the order of the fields as well as
// their names.
std::vector<std::string> field_names(const LogLine& line) {
  std::vector<std::string> names;
  for (const auto& f : line.fields) names.push_back(f.first);
  return names;
}

// Records every finish call, with the registry's state at the time of the call.
class RecordingSink : public korvu::session::TrafficSink {
 public:
  struct Call {
    std::string id;
    std::uint64_t upload;
    std::uint64_t download;
  };
  // Stores each call in order; tests check how many calls there were and the id and byte counts
  // each carried.
  void finish(const std::string& connection_id, std::uint64_t upload, std::uint64_t download) override {
    calls.push_back({connection_id, upload, download});
  }
  std::vector<Call> calls;
};

class FinalizeTest : public ::testing::Test {
 protected:
  // The log filter is process-wide, so a default Filter is restored after each test.
  void TearDown() override { korvu::log::set_filter(korvu::log::Filter()); }
  std::vector<LogLine> finalize_lines() const { return logs_.with_target("korvu::transport::finalize"); }

  korvu::testing::LogCapture logs_;
  SessionRegistry registry_;
  RecordingSink sink_;
};

// The span starts with an empty connection_id field; the id is set on the cell, which a fresh
// record has not set yet, so the EXPECT holds.
SessionRecord session_with_id(std::string id) {
  SessionRecord record(korvu::log::Span::create("connection", {{"connection_id", ""}}));
  EXPECT_TRUE(record.cells().connection_id.set(std::move(id)));
  return record;
}

// Carries an IoKind error code alongside the message, which is what is_disconnect inspects.
Error io_error(std::string message, IoKind kind) { return Error(std::move(message), korvu::make_error_code(kind)); }

// The first set wins: a second set returns false and leaves "KRVU-1" in place; get is null until a
// set.
TEST(ConnectionIdCell, IsWrittenOnce) {
  korvu::session::ConnectionIdCell cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set("KRVU-1"));
  EXPECT_FALSE(cell.set("KRVU-2"));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), "KRVU-1");
}

// The upload added through the original is seen through the copy, so the cells are shared, yet
// only the copy is registered and has a target.
TEST(SessionRecord, CopiesShareCellsAndOnlyTheRegistryCopyIsRegistered) {
  SessionRecord record;
  SessionRecord copy = record.registered_copy("mc.example:25565");
  record.cells().upload.fetch_add(5);
  EXPECT_EQ(copy.cells().upload.load(), 5u);
  EXPECT_FALSE(record.registered());
  EXPECT_FALSE(record.target_addr().has_value());
  EXPECT_TRUE(copy.registered());
  EXPECT_EQ(copy.target_addr(), "mc.example:25565");
}

// The open-connections gauge follows a connection from its cells' creation through
// its phases and lets go of it when the last holder of the cells does.
TEST(SessionCells, OpenConnectionsGaugeFollowsThePhases) {
  using korvu::metrics::Phase;
  // The gauge is global, so every check compares with the value read before the record existed.
  auto& open = korvu::metrics::metrics().connections_open;
  const auto value = [&](Phase p) { return open[p].value(); };
  const std::int64_t handshake = value(Phase::Handshake), status = value(Phase::Status),
                     login = value(Phase::Login), wait = value(Phase::ControlApiWait),
                     relaying = value(Phase::Relaying);
  {
    // A new record counts under Handshake as soon as it exists.
    SessionRecord record;
    EXPECT_EQ(value(Phase::Handshake), handshake + 1);
    record.set_phase(korvu::session::kPhaseLogin);
    EXPECT_EQ(value(Phase::Handshake), handshake);
    EXPECT_EQ(value(Phase::Login), login + 1);
    record.cells().enter(Phase::ControlApiWait);
    EXPECT_EQ(value(Phase::Login), login);
    EXPECT_EQ(value(Phase::ControlApiWait), wait + 1);
    SessionRecord copy = record.registered_copy("a:1");
    copy.cells().enter(Phase::Relaying);
    copy.cells().enter(Phase::Relaying);  // staying put changes nothing
    EXPECT_EQ(value(Phase::ControlApiWait), wait);
    EXPECT_EQ(value(Phase::Relaying), relaying + 1);
    // kPhaseLocal counts under the Status gauge.
    SessionRecord local;
    local.set_phase(korvu::session::kPhaseLocal);
    EXPECT_EQ(value(Phase::Status), status + 1);
  }
  // record, copy and local are gone now; copy shared record's cells, so the connection was counted
  // once and is released when its last holder goes.
  for (auto [phase, before] : {std::pair{Phase::Handshake, handshake}, {Phase::Status, status}, {Phase::Login, login},
                               {Phase::ControlApiWait, wait}, {Phase::Relaying, relaying}}) {
    EXPECT_EQ(value(phase), before) << korvu::metrics::label_text(phase);
  }
}

// A default record has no id: registration fails with this message and nothing is counted.
TEST(SessionRegistry, RefusesASessionWithoutConnectionId) {
  SessionRegistry registry;
  auto registered = registry.register_session(SessionRecord(), "a:1");
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error().full(), "session must have connection_id");
  EXPECT_EQ(registry.active_count(), 0u);
  EXPECT_EQ(registry.online_count(), 0);
}

// The second registration replaces the target, to "b:2", without a second count; removing it
// brings the online count to 0.
TEST(SessionRegistry, ReRegisteringTheSameSessionCountsItOnce) {
  SessionRegistry registry;
  SessionRecord record = session_with_id("KRVU-1");
  ASSERT_TRUE(registry.register_session(record, "a:1").ok());
  ASSERT_TRUE(registry.register_session(record, "b:2").ok());
  EXPECT_EQ(registry.active_count(), 1u);
  EXPECT_EQ(registry.online_count(), 1);
  auto removed = registry.remove_session("KRVU-1", record);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->target_addr(), "b:2");
  EXPECT_EQ(registry.online_count(), 0);
}

// Thread t takes indices t, t+4, t+8 …, so threads 0 and 2 hold only even indices and remove all
// of theirs, while threads 1 and 3 keep their 100 each: 200 remain.
TEST(SessionRegistry, RegistersConcurrentlyWithoutLosingCounts) {
  SessionRegistry registry;
  std::vector<SessionRecord> records;
  for (int i = 0; i < 400; ++i) records.push_back(session_with_id("KRVU-" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < 400; i += 4) {
        EXPECT_TRUE(registry.register_session(records[i], "a:1").ok());
        if (i % 2 == 0) registry.remove_session(*records[i].connection_id(), records[i]);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(registry.active_count(), 200u);
  EXPECT_EQ(registry.online_count(), 200);
}

// Both records carry "KRVU-dup", so the second registration replaces the first entry.
TEST_F(FinalizeTest, TwoSessionsUnderOneIdKeepTheLaterAndCountOnce) {
  SessionRecord first = session_with_id("KRVU-dup");
  SessionRecord second = session_with_id("KRVU-dup");
  ASSERT_TRUE(registry_.register_session(first, "a:1").ok());
  ASSERT_TRUE(registry_.register_session(second, "b:2").ok());
  EXPECT_EQ(registry_.active_count(), 1u);
  EXPECT_EQ(registry_.online_count(), 1);

  const auto start = std::chrono::steady_clock::now();
  // The first connection ends: its entry was replaced, and the later connection is
  // still online, so its entry stays and is still counted.
  korvu::connection::finalize_connection(ConnectionReport{}, start, first, registry_, &sink_);
  EXPECT_EQ(registry_.active_count(), 1u);
  EXPECT_EQ(registry_.online_count(), 1);

  // Finalizing the later connection removes the shared entry.
  korvu::connection::finalize_connection(ConnectionReport{}, start, second, registry_, &sink_);
  EXPECT_EQ(registry_.active_count(), 0u);
  EXPECT_EQ(registry_.online_count(), 0);

  // Both records have an id, so the sink is called for each even though only one entry is removed.
  ASSERT_EQ(sink_.calls.size(), 2u);
  const auto traces = [&] {
    std::vector<LogLine> out;
    for (auto& l : finalize_lines()) {
      if (l.message == "[FINISH] removed connection from registry") out.push_back(l);
    }
    return out;
  }();
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].field("active_remaining"), "1");
  EXPECT_EQ(traces[1].field("active_remaining"), "0");
}

// Classification looks through the context chain to the root code: early end of stream, reset and
// broken pipe count as disconnects; timeout, refused, aborted and plain message errors do not.
TEST(DisconnectClassification, LooksThroughTheContextChain) {
  struct Case {
    Error error;
    bool disconnect;
  };
  const std::vector<Case> cases = {
      {io_error("early eof", IoKind::UnexpectedEof).context("read first byte"), true},
      {Error::from_code(std::make_error_code(std::errc::connection_reset)).context("copy").context("relay bidirectional"),
       true},
      {Error::from_code(std::make_error_code(std::errc::broken_pipe)).context("relay bidirectional"), true},
      {io_error("read first byte timed out after 200ms", IoKind::TimedOut), false},
      {Error::from_code(std::make_error_code(std::errc::connection_refused)).context("failed to connect to upstream a:1"),
       false},
      {Error::from_code(std::make_error_code(std::errc::connection_aborted)), false},
      {Error("session must have connection_id"), false},
      {Error("packet ID mismatch: expected 0, got 5").context("decode handshake"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(korvu::session::is_disconnect(c.error), c.disconnect) << c.error.full();
  }
}

TEST_F(FinalizeTest, CloseLineFollowsOutcomeAndPhase) {
  ConnectionReport relayed;
  relayed.connection_traffic = {10, 20};
  relayed.relay_mode = RelayMode::IoUring;
  relayed.target_addr = "mc.example:25565";
  // Field order of the close line without a target or error.
  const std::vector<std::string> kCounts = {"elapsed_ms", "upload_bytes", "download_bytes", "active_remaining"};
  const std::vector<std::string> kWithError = {"error", "elapsed_ms", "upload_bytes", "download_bytes",
                                               "active_remaining"};
  std::vector<std::string> with_target = kCounts;
  with_target.push_back("target_addr");

  struct Case {
    const char* name;
    korvu::session::ConnectionOutcome outcome;
    std::uint8_t phase;
    Level level;
    std::string message;
    std::vector<std::string> fields;
    std::string error;
  };
  const Error eof = io_error("early eof", IoKind::UnexpectedEof).context("read first byte");
  const Error timeout = io_error("read first byte timed out after 200ms", IoKind::TimedOut);
  std::vector<Case> cases;
  // With an error the error field holds the outermost context, such as "read first byte", not the
  // root message "early eof"; only the relayed report adds target_addr, as the last field.
  // HandledConnection closes like a plain report.
  cases.push_back({"relayed", relayed, 2, Level::Info, "[CONNECT/LIFECYCLE] connection closed", with_target, ""});
  cases.push_back({"status done", ConnectionReport{}, 1, Level::Debug, "[CONNECT/MOTD] connection closed", kCounts, ""});
  cases.push_back({"probe", ConnectionReport{}, 0, Level::Info, "[CONNECT] connection closed", kCounts, ""});
  cases.push_back({"kicked", HandledConnection{}, 2, Level::Info, "[CONNECT/LIFECYCLE] connection closed", kCounts, ""});
  cases.push_back({"status eof", eof, 1, Level::Debug, "[CONNECT/MOTD] connection closed", kWithError, "read first byte"});
  cases.push_back({"early eof", eof, 0, Level::Info, "[CONNECT] connection closed", kWithError, "read first byte"});
  cases.push_back({"timeout", timeout, 0, Level::Warn, "[CONNECT] connection failed", kWithError,
                   "read first byte timed out after 200ms"});
  cases.push_back({"status failure", Error("bad").context("serve motd"), 1, Level::Warn,
                   "[CONNECT/MOTD] connection failed", kWithError, "serve motd"});
  // Phase 7 logs like phase 0, and its counter entry below is Handshake.
  cases.push_back({"phase out of range", ConnectionReport{}, 7, Level::Info, "[CONNECT] connection closed", kCounts, ""});

  // The ended-connections counter follows the same outcome (closed / disconnect /
  // failure) and the phase the connection ended in, case by case.
  using korvu::metrics::CloseOutcome;
  using korvu::metrics::Phase;
  // Entry i belongs to cases[i]; the size check below keeps the two lists aligned.
  const std::pair<CloseOutcome, Phase> ended[] = {
      {CloseOutcome::Closed, Phase::Relaying},       {CloseOutcome::Closed, Phase::Status},
      {CloseOutcome::Closed, Phase::Handshake},      {CloseOutcome::Closed, Phase::Login},
      {CloseOutcome::Disconnect, Phase::Status},     {CloseOutcome::Disconnect, Phase::Handshake},
      {CloseOutcome::Failure, Phase::Handshake},     {CloseOutcome::Failure, Phase::Status},
      {CloseOutcome::Closed, Phase::Handshake},
  };
  ASSERT_EQ(std::size(ended), cases.size());
  auto& counter = korvu::metrics::metrics().connections_ended;
  std::size_t index = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    SessionRecord record;
    record.set_phase(c.phase);
    std::vector<std::uint64_t> before;
    // Every counter cell is snapshotted so that exactly the cell at (outcome, phase) can be
    // required to rise by one and all others by zero.
    for (const auto& cell : counter.cells()) before.push_back(cell.value());
    korvu::connection::finalize_connection(std::move(c.outcome), std::chrono::steady_clock::now(), record, registry_,
                                          &sink_);
    const auto [as, in] = ended[index++];
    for (std::size_t i = 0; i < before.size(); ++i) {
      // The matching cell is found by address, not by value.
      const bool expected = &counter.cells()[i] == &counter.at(as, in);
      EXPECT_EQ(counter.cells()[i].value() - before[i], expected ? 1u : 0u) << "cell " << i;
    }
    std::vector<LogLine> lines = finalize_lines();
    ASSERT_FALSE(lines.empty());
    const LogLine& close = lines.back();
    EXPECT_EQ(close.level, c.level);
    EXPECT_EQ(close.message, c.message);
    EXPECT_EQ(field_names(close), c.fields);
    if (!c.error.empty()) {
      EXPECT_EQ(close.field("error"), c.error);
    }
  }
  // session_with_id was never called here, so the sink is never called.
  EXPECT_TRUE(sink_.calls.empty());  // none of them had a connection id
}

TEST_F(FinalizeTest, RelayedPlayerIsFinishedRemovedAndClosedInOrder) {
  SessionRecord record = session_with_id("KRVU-7");
  record.set_phase(korvu::session::kPhaseLogin);
  ASSERT_TRUE(registry_.register_session(record, "mc.example:25565").ok());

  // The sink sees the registry before the removal.
  struct OrderSink : korvu::session::TrafficSink {
    SessionRegistry* registry;
    // 99 marks that finish was never called.
    std::size_t active_at_finish = 99;
    std::vector<std::uint64_t> counts;
    // Reads the registry during the call, showing that finish runs while the entry is still there.
    void finish(const std::string&, std::uint64_t up, std::uint64_t down) override {
      active_at_finish = registry->active_count();
      counts = {up, down};
    }
  } sink;
  sink.registry = &registry_;

  ConnectionReport report;
  report.connection_traffic = {1234, 5678};
  report.relay_mode = RelayMode::LinuxSplice;
  report.target_addr = "mc.example:25565";
  korvu::connection::finalize_connection(report, std::chrono::steady_clock::now(), record, registry_, &sink);

  EXPECT_EQ(sink.active_at_finish, 1u);
  EXPECT_EQ(sink.counts, (std::vector<std::uint64_t>{1234, 5678}));
  EXPECT_EQ(registry_.online_count(), 0);
  // The report's byte counts are added to the registry's totals.
  EXPECT_EQ(registry_.total_upload(), 1234u);
  EXPECT_EQ(registry_.total_download(), 5678u);

  const std::vector<LogLine> lines = finalize_lines();
  // Removal, the relay-completed trace and the close line, in that order.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "[FINISH] removed connection from registry");
  EXPECT_EQ(lines[0].field("connection_id"), "KRVU-7");
  EXPECT_EQ(lines[1].level, Level::Trace);
  EXPECT_EQ(lines[1].message, "[CONNECT/LIFECYCLE] relay completed");
  EXPECT_EQ(lines[1].field("relay_mode"), "LinuxSplice");
  EXPECT_EQ(lines[2].level, Level::Info);
  EXPECT_EQ(lines[2].message, "[CONNECT/LIFECYCLE] connection closed");
  EXPECT_EQ(lines[2].field("upload_bytes"), "1234");
  EXPECT_EQ(lines[2].field("target_addr"), "mc.example:25565");
}

// With an Error there is no report, so the sink, the totals and the close line take the live cell
// counts of 300 and 4,000, and target_addr is absent. A reset is a disconnect, so the line is an
// Info close, not a failure.
TEST_F(FinalizeTest, FailedRelayReportsTheLiveCounters) {
  SessionRecord record = session_with_id("KRVU-8");
  record.set_phase(korvu::session::kPhaseLogin);
  ASSERT_TRUE(registry_.register_session(record, "mc.example:25565").ok());
  record.cells().upload.store(300);
  record.cells().download.store(4000);

  Error reset = Error::from_code(std::make_error_code(std::errc::connection_reset)).context("relay bidirectional");
  korvu::connection::finalize_connection(std::move(reset), std::chrono::steady_clock::now(), record, registry_, &sink_);

  ASSERT_EQ(sink_.calls.size(), 1u);
  EXPECT_EQ(sink_.calls[0].id, "KRVU-8");
  EXPECT_EQ(sink_.calls[0].upload, 300u);
  EXPECT_EQ(sink_.calls[0].download, 4000u);
  EXPECT_EQ(registry_.total_download(), 4000u);
  EXPECT_EQ(registry_.online_count(), 0);
  const LogLine close = finalize_lines().back();
  EXPECT_EQ(close.level, Level::Info);
  EXPECT_EQ(close.message, "[CONNECT/LIFECYCLE] connection closed");
  EXPECT_EQ(close.field("error"), "relay bidirectional");
  EXPECT_EQ(close.field("upload_bytes"), "300");
  EXPECT_FALSE(close.field("target_addr").has_value());
}

// A refused connect is not a disconnect, so the close line is a Warn failure, yet the entry is
// still removed and the sink still called.
TEST_F(FinalizeTest, UpstreamRefusedAfterRegistrationFailsAndUnregisters) {
  SessionRecord record = session_with_id("KRVU-9");
  record.set_phase(korvu::session::kPhaseLogin);
  ASSERT_TRUE(registry_.register_session(record, "mc.example:25565").ok());
  Error refused = Error::from_code(std::make_error_code(std::errc::connection_refused))
                      .context("failed to connect to upstream mc.example:25565");
  korvu::connection::finalize_connection(std::move(refused), std::chrono::steady_clock::now(), record, registry_,
                                        &sink_);
  EXPECT_EQ(registry_.online_count(), 0);
  EXPECT_EQ(registry_.active_count(), 0u);
  ASSERT_EQ(sink_.calls.size(), 1u);
  const LogLine close = finalize_lines().back();
  EXPECT_EQ(close.level, Level::Warn);
  EXPECT_EQ(close.message, "[CONNECT/LIFECYCLE] connection failed");
  EXPECT_EQ(close.field("error"), "failed to connect to upstream mc.example:25565");
  EXPECT_EQ(close.field("upload_bytes"), "0");
}

TEST(HandledConnection, DisplaysItsTextAndDebugForm) {
  HandledConnection handled;
  EXPECT_EQ(handled.to_error().full(), "connection already handled");
  EXPECT_EQ(handled.debug_string(),
            "HandledConnection(ConnectionReport { connection_traffic: ConnectionTraffic { upload_bytes: 0, "
            "download_bytes: 0 }, relay_mode: None, target_addr: None, rewrite_addr: None })");
}

TEST(ElapsedMs, IsZeroWhenTheClockReadsEarlier) {
  const auto start = std::chrono::steady_clock::now();
  // A clock reading earlier than the start clamps to 0 instead of wrapping.
  EXPECT_EQ(korvu::elapsed_ms(start, start - std::chrono::seconds(3)), 0u);
  // Partial milliseconds are cut off: 2,999,999 µs gives 2,999 ms.
  EXPECT_EQ(korvu::elapsed_ms(start, start + std::chrono::microseconds(2999999)), 2999u);
}

}  // namespace
