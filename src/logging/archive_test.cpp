/*
 * Exercises archive_log_file, fallback_log_path and open_log_file against real files in a
 * temporary directory. Archives are named from the fixed instant kNow. Compressed archives are
 * checked by inflating them back with zlib and comparing the result with what was written. The
 * open_log_file tests chain the pieces: a leftover log is archived before a fresh file is opened,
 * a file that cannot be opened falls back to the process-id name, and directory or archiving
 * failures come back as I/O errors.
 */
#include "logging/archive.hpp"

#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "logging/test_util.hpp"

namespace vardel_korvu::logging {
namespace {

using korvu::config::LogFileConfig;
using korvu::config::LogFileMode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// 2025-03-07 18:04:59 UTC.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1'741'370'699)};

// The content of a single-member gzip file.
std::string gunzip(const std::string& data) {
  // Zero-initialising leaves zalloc, zfree and opaque null, so zlib uses its default allocator; 15
  // + 16 asks for a full window and gzip framing only, so a raw or zlib-wrapped stream fails here.
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::vector<char> buf(4096);
  int rc = Z_OK;
  // inflate returns Z_OK while it makes progress and Z_STREAM_END once the member's trailer is
  // checked; any other code also ends the loop and fails the expectation below.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    // The bytes produced this round are the buffer size minus what inflate left unused.
    out.append(buf.data(), buf.size() - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  // inflate stops at the end of the first member, so leftover input means the archive holds more
  // than the single member archive.hpp promises.
  EXPECT_EQ(zs.avail_in, 0u) << "trailing data after the gzip member";
  inflateEnd(&zs);
  return out;
}

// Several megabytes of log lines, so compression runs over many chunks.
std::string sample_log() {
  std::string content;
  // Numbering each line keeps the content from being one repeated block, and the test compares it
  // byte for byte after inflating.
  for (int i = 0; i < 60000; ++i) {
    content += R"({"timestamp":"2025-03-07T18:04:59.000000Z","level":"INFO","message":"line ")" +
               std::to_string(i) + "\"}\n";
  }
  return content;
}

// Archive names come from local time, while the expected names are kNow written in UTC, so every
// test here relies on utc_ being in effect; dir_ is the directory whose entries the tests list.
class ArchiveTest : public ::testing::Test {
 protected:
  testing::UtcTimeZone utc_;
  TempDir dir_;
};

TEST_F(ArchiveTest, CompressWritesOneGzipMemberAndRemovesTheLog) {
  const std::string log = dir_.file("latest.log");
  const std::string content = sample_log();
  write_file(log, content);

  ASSERT_TRUE(archive_log_file(log, LogFileMode::Compress, kNow).ok());

  // The log must be gone and the archive must be the only entry, named from kNow with the .log.gz
  // suffix.
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"2025-03-07_18-04-59.log.gz"});
  const std::string gz = read_file(dir_.file("2025-03-07_18-04-59.log.gz"));
  ASSERT_GE(gz.size(), 10u);
  // The header is compared byte for byte instead of only checking the magic, so any change in the
  // header fields shows up here.
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
  EXPECT_EQ(gunzip(gz), content);
}

// An empty log still yields a complete gzip member that inflates to nothing, and the log is
// removed just as it is when it has content.
TEST_F(ArchiveTest, CompressOfAnEmptyLogIsAValidEmptyMember) {
  const std::string log = dir_.file("latest.log");
  write_file(log, "");
  ASSERT_TRUE(archive_log_file(log, LogFileMode::Compress, kNow).ok());
  EXPECT_EQ(gunzip(read_file(dir_.file("2025-03-07_18-04-59.log.gz"))), "");
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(ArchiveTest, RenameMovesTheLogToItsLocalTimeName) {
  const std::string log = dir_.file("latest.log");
  write_file(log, "one\n");
  ASSERT_TRUE(archive_log_file(log, LogFileMode::Rename, kNow).ok());
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"2025-03-07_18-04-59.log"});
  EXPECT_EQ(read_file(dir_.file("2025-03-07_18-04-59.log")), "one\n");
}

// Two archives within one second (a restart loop, or start-up right after a crash)
// must not overwrite each other.
TEST_F(ArchiveTest, AnExistingArchiveIsNeverOverwritten) {
  // Three archives at the same instant: the first takes the plain name, the second gets -1 and the
  // third -2, in both archiving modes.
  for (LogFileMode mode : {LogFileMode::Rename, LogFileMode::Compress}) {
    TempDir dir;
    const std::string log = dir.file("latest.log");
    const std::string ext = mode == LogFileMode::Rename ? ".log" : ".log.gz";
    for (const char* content : {"first\n", "second\n", "third\n"}) {
      write_file(log, content);
      ASSERT_TRUE(archive_log_file(log, mode, kNow).ok());
    }
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"2025-03-07_18-04-59-1" + ext, "2025-03-07_18-04-59-2" + ext,
                                        "2025-03-07_18-04-59" + ext}));
    auto content_of = [&](const std::string& name) {
      const std::string data = read_file(dir.file(name));
      return mode == LogFileMode::Rename ? data : gunzip(data);
    };
    // Checking the plain and -2 names proves that the first archive was not overwritten and that
    // the third took the next free suffix.
    EXPECT_EQ(content_of("2025-03-07_18-04-59" + ext), "first\n");
    EXPECT_EQ(content_of("2025-03-07_18-04-59-2" + ext), "third\n");
  }
}

TEST_F(ArchiveTest, MissingFileAndModeNoneLeaveEverythingAlone) {
  // A missing log is success in every mode, and mode None leaves an existing log in place with its
  // content.
  for (LogFileMode mode : {LogFileMode::None, LogFileMode::Rename, LogFileMode::Compress}) {
    EXPECT_TRUE(archive_log_file(dir_.file("absent.log"), mode, kNow).ok());
  }
  const std::string log = dir_.file("latest.log");
  write_file(log, "kept\n");
  ASSERT_TRUE(archive_log_file(log, LogFileMode::None, kNow).ok());
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"latest.log"});
  EXPECT_EQ(read_file(log), "kept\n");
}

TEST_F(ArchiveTest, FailedCompressionKeepsTheLogAndLeavesNoPartialArchive) {
  // A directory where the log file should be: it opens, but reading it fails.
  const std::string log = dir_.file("latest.log");
  // Opening a directory read-only succeeds on Linux, but read() then fails with EISDIR, which is
  // the step the error must name.
  std::filesystem::create_directory(log);
  const auto archived = archive_log_file(log, LogFileMode::Compress, kNow);
  ASSERT_FALSE(archived.ok());
  EXPECT_EQ(archived.error().message(), "read " + log + ": Is a directory");
  // Only the directory remains: the failed attempt leaves no half-written .log.gz behind.
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"latest.log"});
}

TEST(FallbackLogPath, InsertsTheProcessIdBeforeTheExtension) {
  // Only the last extension counts, so a.tar.gz becomes a.tar-7.gz; a name without an extension
  // gets .log, and a path ending in '/' gets latest-7.log.
  EXPECT_EQ(fallback_log_path("data/logs/latest.log", 4242), "data/logs/latest-4242.log");
  EXPECT_EQ(fallback_log_path("latest.log", 7), "latest-7.log");
  EXPECT_EQ(fallback_log_path("/var/log/relay.json", 7), "/var/log/relay-7.json");
  EXPECT_EQ(fallback_log_path("logs/relay", 7), "logs/relay-7.log");
  EXPECT_EQ(fallback_log_path("logs/a.tar.gz", 7), "logs/a.tar-7.gz");
  EXPECT_EQ(fallback_log_path("logs/", 7), "logs/latest-7.log");
}

class OpenLogFileTest : public ArchiveTest {};

TEST_F(OpenLogFileTest, CreatesMissingDirectoriesAndArchivesTheLeftover) {
  const std::string log = dir_.file("data/logs/latest.log");
  // The first open creates data/logs; writing "old\n" and opening again archives it as one .log.gz
  // and leaves a fresh, empty latest.log.
  auto first = open_log_file(LogFileConfig{log, LogFileMode::Compress});
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_EQ(first->path, log);
  ASSERT_EQ(::write(first->fd, "old\n", 4), 4);
  ::close(first->fd);

  auto second = open_log_file(LogFileConfig{log, LogFileMode::Compress});
  ASSERT_TRUE(second.ok()) << second.error().full();
  ::close(second->fd);
  EXPECT_EQ(read_file(log), "");
  std::vector<std::string> archives;
  // Every entry except latest.log is an archive; its name comes from the real clock, so it is
  // found by listing the directory.
  for (const auto& e : std::filesystem::directory_iterator(dir_.file("data/logs"))) {
    if (e.path().filename() != "latest.log") archives.push_back(read_file(e.path().string()));
  }
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(gunzip(archives[0]), "old\n");
}

TEST_F(OpenLogFileTest, AppendsWithModeNone) {
  const std::string log = dir_.file("latest.log");
  write_file(log, "previous run\n");
  // With None the existing file is opened for appending, so this run's line follows the previous
  // one.
  auto opened = open_log_file(LogFileConfig{log, LogFileMode::None});
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(::write(opened->fd, "this run\n", 9), 9);
  ::close(opened->fd);
  EXPECT_EQ(read_file(log), "previous run\nthis run\n");
}

TEST_F(OpenLogFileTest, UsesTheProcessIdNameWhenTheFileCannotBeOpened) {
  const std::string log = dir_.file("latest.log");
  std::filesystem::create_directory(log);  // not openable for writing, by anyone
  auto opened = open_log_file(LogFileConfig{log, LogFileMode::None});
  ASSERT_TRUE(opened.ok()) << opened.error().full();
  // The fallback sits beside the unopenable path and carries this process's id.
  EXPECT_EQ(opened->path, dir_.file("latest-" + std::to_string(::getpid()) + ".log"));
  ASSERT_EQ(::write(opened->fd, "x\n", 2), 2);
  ::close(opened->fd);
  EXPECT_EQ(read_file(opened->path), "x\n");
}

TEST_F(OpenLogFileTest, ReportsDirectoryAndArchivingFailuresAsIoErrors) {
  write_file(dir_.file("blocker"), "");
  // blocker is a regular file, so creating blocker/logs fails, and the message must start with the
  // directory step.
  auto no_dir = open_log_file(LogFileConfig{dir_.file("blocker/logs/latest.log"), LogFileMode::None});
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().message().rfind("I/O error: create directory " + dir_.file("blocker/logs"), 0),
            0u)
      << no_dir.error().message();

  const std::string log = dir_.file("latest.log");
  std::filesystem::create_directory(log);
  // Compress hits the same read failure as the archive test above; open_log_file returns it with
  // an "I/O error: " prefix instead of falling back to another name.
  auto no_archive = open_log_file(LogFileConfig{log, LogFileMode::Compress});
  ASSERT_FALSE(no_archive.ok());
  EXPECT_EQ(no_archive.error().message(), "I/O error: read " + log + ": Is a directory");
}

}  // namespace
}  // namespace vardel_korvu::logging
