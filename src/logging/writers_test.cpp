/*
 * Tests the log writers by pushing numbered lines from several threads into a temporary file and
 * checking that every line arrives whole and, per thread, in order. Further cases cover the drop
 * count of a full file queue, refusal after stop, and a single report per run of write failures on
 * a read-only descriptor.
 */
#include "logging/writers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/metrics/metrics.hpp"
#include "logging/test_util.hpp"

namespace vardel_korvu::logging {
namespace {

using testing::read_file;
using testing::split_lines;
using testing::TempDir;

int open_append(const std::string& path) {
  // O_APPEND puts each write at the end of the file.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// A long line whose body identifies its writer and sequence number, so a torn or
// interleaved line cannot pass for a whole one.
std::string numbered_line(int writer, int seq) {
  const std::string id = std::to_string(writer) + ":" + std::to_string(seq);
  // For writer 2 and seq 7 this gives "2:7|", then 300 'c', then "|2:7\n". Having the id at both
  // ends exposes a line that was cut or spliced with another.
  return id + "|" + std::string(300, static_cast<char>('a' + writer)) + "|" + id + "\n";
}

// Every line whole, and per writer all sequence numbers present in order.
void expect_whole_lines(const std::string& text, int writers, int per_writer) {
  std::map<int, int> next;
  const auto lines = split_lines(text);
  // A lost or extra line fails here, before the per-line checks.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(writers * per_writer));
  for (const auto& line : lines) {
    const auto colon = line.find(':');
    const auto bar = line.find('|');
    ASSERT_NE(bar, std::string::npos) << line;
    const int writer = std::stoi(line.substr(0, colon));
    const int seq = std::stoi(line.substr(colon + 1, bar - colon - 1));
    // Rebuilding the expected line from the parsed id catches a torn or mixed body.
    ASSERT_EQ(line + "\n", numbered_line(writer, seq));
    // The map default starts next[writer] at 0, so each writer's sequence must run 0, 1, 2 and so
    // on with no gap or reorder.
    EXPECT_EQ(seq, next[writer]++);
  }
}

template <class Push>
void push_from_threads(int writers, int per_writer, Push push) {
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    // w is captured by value because the loop variable changes. The by-reference captures stay
    // valid because every thread is joined before the function returns.
    threads.emplace_back([&, w] {
      for (int i = 0; i < per_writer; ++i) push(numbered_line(w, i));
    });
  }
  for (auto& t : threads) t.join();
}

TEST(FileWriter, WritesEveryQueuedLineWholeBeforeStopping) {
  TempDir dir;
  const std::string path = dir.file("latest.log");
  FileWriter writer(open_append(path));
  writer.start();
  push_from_threads(4, 500, [&](std::string line) { EXPECT_TRUE(writer.push(std::move(line))); });
  writer.stop();
  expect_whole_lines(read_file(path), 4, 500);
  EXPECT_EQ(writer.dropped(), 0u);
  // After stop(), push() is refused and nothing further reaches the file.
  EXPECT_FALSE(writer.push("late\n"));
  EXPECT_EQ(read_file(path).find("late"), std::string::npos);
}

TEST(FileWriter, DropsAndCountsLinesWhenTheQueueIsFull) {
  TempDir dir;
  const std::string path = dir.file("latest.log");
  FileWriter writer(open_append(path), 3);
  const std::uint64_t counted = korvu::metrics::metrics().log_lines_dropped.value();
  // Not started yet: nothing drains the queue.
  std::vector<bool> accepted;
  // With capacity 3 and no thread started, the first three pushes are queued and the last two are
  // dropped.
  for (int i = 0; i < 5; ++i) accepted.push_back(writer.push("line " + std::to_string(i) + "\n"));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(writer.dropped(), 2u);
  EXPECT_EQ(korvu::metrics::metrics().log_lines_dropped.value() - counted, 2u);
  writer.start();
  // start() then stop() drains the three queued lines; the dropped lines never appear.
  writer.stop();
  EXPECT_EQ(read_file(path), "line 0\nline 1\nline 2\n");
}

TEST(FileWriter, ReportsAWriteFailureOncePerRun) {
  std::vector<std::string> reports;
  {
    // /dev/null opened read-only makes every write fail with EBADF.
    FileWriter writer(::open("/dev/null", O_RDONLY | O_CLOEXEC), 16,
                      [&](std::string_view line) { reports.emplace_back(line); });
    // All three lines are queued before start(), so the thread writes them as one chunk. That is
    // one failed write and one report.
    for (int i = 0; i < 3; ++i) writer.push("x\n");
    writer.start();
    writer.stop();
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "log file write error: write: Bad file descriptor");
}

TEST(AsyncConsoleWriter, WritesLinesFromManyThreadsWhole) {
  TempDir dir;
  const std::string path = dir.file("console");
  const int fd = open_append(path);
  {
    AsyncConsoleWriter writer(fd);
    push_from_threads(4, 500, [&](std::string line) { EXPECT_TRUE(writer.push(std::move(line)).ok()); });
    writer.flush();
    expect_whole_lines(read_file(path), 4, 500);
  }
  ::close(fd);
}

TEST(AsyncConsoleWriter, PushAfterStopFailsButShutdownLinesStillReachTheConsole) {
  TempDir dir;
  const std::string path = dir.file("console");
  const int fd = open_append(path);
  AsyncConsoleWriter writer(fd);
  ASSERT_TRUE(writer.push("queued\n").ok());
  writer.stop();
  const auto pushed = writer.push("refused\n");
  ASSERT_FALSE(pushed.ok());
  EXPECT_EQ(pushed.error().message(), "async writer closed");
  writer.write_line("direct\n");
  EXPECT_EQ(read_file(path), "queued\ndirect\n");
  ::close(fd);
}

TEST(AsyncConsoleWriter, ReportsWriteFailuresAndKeepsRunning) {
  std::vector<std::string> reports;
  const int bad = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    AsyncConsoleWriter writer(bad, [&](std::string_view line) { reports.emplace_back(line); });
    ASSERT_TRUE(writer.push("a\n").ok());
    ASSERT_TRUE(writer.push("b\n").ok());
    writer.flush();
    // a and b fail in turn, and failing stays true, so b and the later c add no further report.
    EXPECT_TRUE(writer.push("c\n").ok());
  }
  ::close(bad);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "async writer error: write: Bad file descriptor");
}

TEST(DirectConsoleWriter, WritesLinesFromManyThreadsWhole) {
  TempDir dir;
  const std::string path = dir.file("console");
  const int fd = open_append(path);
  DirectConsoleWriter writer(fd);
  push_from_threads(4, 500, [&](std::string line) { writer.write_line(std::move(line)); });
  ::close(fd);
  expect_whole_lines(read_file(path), 4, 500);
}

}  // namespace
}  // namespace vardel_korvu::logging
