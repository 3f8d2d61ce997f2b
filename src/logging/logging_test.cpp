/*
 * Exercises the logging setup with GoogleTest: lenient start filters, strict reloads, rebuilding
 * reload text, the Pipeline installed by hand, and one full init_logging. The fixture pins TZ to
 * UTC and gives each test a scratch directory. TearDown clears the process-wide subscriber and
 * filter so tests do not leak state into each other. A fixed clock (kTime) makes every timestamp
 * exact, so lines can be compared as whole strings or JSON fields.
 */
#include "logging/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/test_util.hpp"
#include "logging/writers.hpp"

namespace vardel_korvu::logging {
namespace {

using korvu::config::LogFileConfig;
using korvu::config::LogFileMode;
using korvu::config::LogFormat;
using korvu::config::LogLevel;
using korvu::config::LogLevelSetting;
using korvu::log::Directive;
using korvu::log::Level;
using testing::read_file;
using testing::split_lines;
using testing::strip_ansi;
using testing::TempDir;
using Json = nlohmann::ordered_json;

// With the UTC fixture this instant renders as 22:13:20 in the compact layout and as a Z-suffixed
// timestamp in JSON.
const std::chrono::system_clock::time_point kTime{std::chrono::seconds(1'700'000'000)};

// Leaves no subscriber and an empty filter behind.
class LoggingTest : public ::testing::Test {
 protected:
  // Each test may install a subscriber or filter, so both are reset here.
  void TearDown() override {
    korvu::log::set_subscriber(nullptr);
    korvu::log::set_filter(korvu::log::Filter());
  }
  testing::UtcTimeZone utc_;
  TempDir dir_;
};

std::string directives_text(const korvu::log::Filter& filter) {
  std::string text;
  // A comma goes only between entries, so the text is the directives joined by commas with none
  // leading.
  for (const auto& d : filter.directives()) text += (text.empty() ? "" : ",") + korvu::log::to_string(d);
  return text;
}

TEST_F(LoggingTest, StartFilterSkipsBadDirectivesWithOneLineEach) {
  std::vector<std::string> lines;
  // Two entries fail: one has an unknown level, and one has a space inside its target. The report
  // shows "bad target" without its surrounding spaces, so directives are trimmed before checking.
  const auto filter = build_start_filter("info,korvu::relay=loud, bad target ,korvu::relay=trace",
                                         [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ignoring `korvu::relay=loud`: unknown level `loud` (expected off, error, "
                       "warn, info, debug or trace)",
                       "ignoring `bad target`: invalid target `bad target`"}));
  EXPECT_EQ(directives_text(filter), "info,korvu::relay=trace");
  EXPECT_TRUE(filter.enabled(Level::Info, "vardel_korvu::proxy"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "vardel_korvu::proxy"));
  // The relay=trace directive also covers a longer target that starts with korvu::relay.
  EXPECT_TRUE(filter.enabled(Level::Trace, "korvu::relay::linux::imp"));
}

TEST_F(LoggingTest, FilterReloadKeepsTheRunningFilterOnABadDirective) {
  // Has no recorded target directives, so reload takes the text exactly as given.
  const FilterHandle handle;
  ASSERT_TRUE(handle.reload("warn,korvu::relay=debug").ok());
  const auto bad = handle.reload("info,korvu::relay=loud");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "invalid filter directive: unknown level `loud` (expected off, error, warn, info, "
            "debug or trace)");
  // The filter from the first, good reload is still the one in force.
  EXPECT_EQ(directives_text(korvu::log::current_filter()), "warn,korvu::relay=debug");
}

TEST_F(LoggingTest, ReloadRebuildsTheTextFromTheNewBaseAndTheRecordedTargets) {
  const FilterHandle handle(
      {{"korvu::relay", Level::Trace}, {"korvu::inbound", std::nullopt}, {"korvu::session", Level::Trace}});
  EXPECT_EQ(handle.reload_text("debug"),
            "debug,korvu::relay=trace,korvu::inbound=off,korvu::session=trace");
  ASSERT_TRUE(handle.reload_with_level(LogLevelSetting{LogLevel::Warn}).ok());
  EXPECT_EQ(directives_text(korvu::log::current_filter()),
            "warn,korvu::relay=trace,korvu::inbound=off,korvu::session=trace");
  EXPECT_EQ(FilterHandle().reload_text("off"), "off");
}

// The whole pipeline without the process-wide installation: console in the compact
// layout, file in JSON lines; after the file writer stops, lines reach the console only.
TEST_F(LoggingTest, PipelineWritesConsoleAndFileUntilTheFileWriterStops) {
  const std::string console_path = dir_.file("console");
  const std::string file_path = dir_.file("latest.log");
  // A direct console writer writes synchronously, so the file can be read right after closing the
  // fd.
  const int console_fd = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  auto file = std::make_shared<FileWriter>(
      ::open(file_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  file->start();
  korvu::log::set_subscriber(std::make_shared<Pipeline>(
      LogFormat::Compact, "%H:%M:%S", std::make_shared<DirectConsoleWriter>(console_fd), file,
      [] { return kTime; }));
  korvu::log::set_filter(korvu::log::Filter::parse("info").value());

  const auto span = korvu::log::Span::create("connection", {{"connection_id", "KRVU-9"}});
  KLOG_INFO_IN(span, "korvu::inbound", "[CONNECT] accepted", {"peer_addr", "10.0.0.1:4000"});
  // Debug is below the "info" filter, so this line appears nowhere.
  KLOG_DEBUG("korvu::inbound", "filtered out");
  // Stopping the writer first sends the warn line to the console only: two console lines, one file
  // line.
  file->stop();
  KLOG_WARN_DYN("vardel_korvu::proxy", std::string("after ") + "release");
  ::close(console_fd);

  const auto console = split_lines(strip_ansi(read_file(console_path)));
  ASSERT_EQ(console.size(), 2u);
  EXPECT_NE(console[0].find("22:13:20"), std::string::npos);
  // The console line carries the message, its fields, and then the span's name and fields.
  EXPECT_NE(console[0].find("[CONNECT] accepted peer_addr=10.0.0.1:4000 \uEBAC connection{connection_id=KRVU-9}"),
            std::string::npos);
  EXPECT_NE(console[1].find("after release"), std::string::npos);

  const auto lines = split_lines(read_file(file_path));
  ASSERT_EQ(lines.size(), 1u);
  const Json j = Json::parse(lines[0]);
  EXPECT_EQ(j["timestamp"], "2023-11-14T22:13:20.000000Z");
  EXPECT_EQ(j["message"], "[CONNECT] accepted");
  EXPECT_EQ(j["peer_addr"], "10.0.0.1:4000");
  EXPECT_EQ(j["target"], "korvu::inbound");
  // The filename field is the source path of the logging call site.
  EXPECT_EQ(j["filename"], "src/logging/logging_test.cpp");
  EXPECT_EQ(j["span"]["connection_id"], "KRVU-9");
}

// init_logging installs once per process, so this is the only test that calls it.
TEST_F(LoggingTest, InitInstallsOnceAndTheGuardEndsFileOutput) {
  const std::string logs = dir_.file("data/logs");
  const std::string log = logs + "/latest.log";
  std::filesystem::create_directories(logs);
  // Seeds a leftover file so init_logging has something to archive at start-up.
  testing::write_file(log, "{\"leftover\":true}\n");
  const std::string console_path = dir_.file("console");
  const int console_fd = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);

  LogOptions options;
  options.level = LogLevelSetting::from_text("info,korvu::relay=trace");
  options.format = LogFormat::Json;
  options.async_enabled = true;
  options.file = LogFileConfig{log, LogFileMode::Compress};
  options.console_fd = console_fd;
  options.clock = [] { return kTime; };
  auto init = init_logging(options);
  ASSERT_TRUE(init.ok()) << init.error().full();
  ASSERT_TRUE(init->guard.has_value());
  // The base "info" is dropped and the recorded relay=trace is kept.
  EXPECT_EQ(init->filter.reload_text("warn"), "warn,korvu::relay=trace");

  // The leftover file was archived before the fresh one was opened.
  EXPECT_EQ(read_file(log), "");
  // Two entries remain: the archive of the leftover and the fresh latest.log.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logs), {}), 2);

  KLOG_INFO("vardel_korvu::proxy", "starting vardel-korvu proxy", {"version", "0.0.0"});
  KLOG_TRACE("korvu::relay::linux::imp", "relay detail", {"bytes", 5});
  // Filtered by the info base: it reaches neither the console nor the file.
  KLOG_DEBUG("vardel_korvu::proxy", "filtered out");

  // Rejected, and the first pipeline stays installed.
  auto again = init_logging(options);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "logging is already initialised");

  // Drains the file writer, so the next line reaches the console only. flush_logs waits for the
  // async console writer before the file is read.
  init->guard->release();
  KLOG_INFO("vardel_korvu::proxy", "vardel-korvu shutdown complete");
  flush_logs();

  const auto file_lines = split_lines(read_file(log));
  // The info and trace lines only: the debug line was filtered and the post-release line never
  // reached the file.
  ASSERT_EQ(file_lines.size(), 2u);
  EXPECT_EQ(Json::parse(file_lines[0])["message"], "starting vardel-korvu proxy");
  EXPECT_EQ(Json::parse(file_lines[1])["bytes"], 5);

  const auto console = split_lines(read_file(console_path));
  ASSERT_EQ(console.size(), 3u);
  EXPECT_EQ(console[0],
            R"({"timestamp":"2023-11-14T22:13:20.000000Z","level":"INFO",)"
            R"("message":"starting vardel-korvu proxy","version":"0.0.0"})");
  EXPECT_EQ(Json::parse(console[2])["message"], "vardel-korvu shutdown complete");

  // Shutdown archiving: no latest.log remains, both archives are kept.
  ASSERT_TRUE(archive_log_file(log, LogFileMode::Compress).ok());
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logs), {}), 2);
  // Clears the subscriber before its console fd is closed, so no later event writes to the closed
  // descriptor.
  korvu::log::set_subscriber(nullptr);
  ::close(console_fd);
}

}  // namespace
}  // namespace vardel_korvu::logging
