// The relay binary as an operator runs it: start-up, configuration file creation,
// failure exit, reload through the marker file, shutdown on signals, log files.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "../support/child_process.hpp"

namespace fs = std::filesystem;
using korvu::testing::ChildProcess;
using korvu::testing::count_occurrences;
using korvu::testing::read_file;
using korvu::testing::TempDir;
using korvu::testing::write_file;
using namespace std::chrono_literals;

namespace {

const std::string kBinary = KORVU_BINARY;
// Keeps the tests off the default port; the listener takes any free loopback port.
const std::string kQuietSocket = "[network.socket]\nlisten_addr = \"127.0.0.1:0\"\n";

const char* const kShutdownLines[] = {
    "received shutdown signal, initiating graceful shutdown...",
    "flushing logs and compressing active log file...",
    "vardel-korvu shutdown complete",
};

void expect_shutdown_lines_in_order(const std::string& out) {
  std::size_t at = 0;
  for (const char* line : kShutdownLines) {
    auto pos = out.find(line, at);
    ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    at = pos;
  }
}

// Sets the marker's modification time explicitly (whole seconds from now), so that
// touches with different offsets always differ whatever the file system's granularity.
void touch_marker(const fs::path& dir, int seconds_from_now) {
  fs::path marker = dir / ".reload";
  if (!fs::exists(marker)) write_file(marker, "");
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += seconds_from_now;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, 0), 0);
}

bool wait_for_count(const ChildProcess& relay, const std::string& text, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_occurrences(relay.out(), text) >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class ShutdownSignal : public ::testing::TestWithParam<int> {};

TEST_P(ShutdownSignal, WritesTheDefaultConfigStartsAndShutsDownGracefully) {
  TempDir dir;
  ChildProcess relay(kBinary, dir.path());
  ASSERT_TRUE(relay.wait_for_output("starting vardel-korvu proxy")) << relay.out() << relay.err();
  ASSERT_TRUE(relay.wait_for_signal_handlers());

  std::string config = read_file(dir / "config.toml");
  EXPECT_EQ(config.rfind("#:schema ./config.schema.json\n\n[network.socket]\nlisten_addr = \"0.0.0.0:25565\"\n", 0), 0u)
      << config;
  EXPECT_NE(relay.out().find("version=" KORVU_PROJECT_VERSION), std::string::npos) << relay.out();

  relay.signal(GetParam());
  EXPECT_EQ(relay.wait_exit(), 0);
  expect_shutdown_lines_in_order(relay.out());
  // No drain unless configured.
  EXPECT_EQ(relay.out().find("drain"), std::string::npos) << relay.out();
  EXPECT_EQ(relay.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Process, ShutdownSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Sigterm" : "Sigint"; });

TEST(Process, InvalidConfigExitsWithStatusOneAndOneErrorLine) {
  // A mapping error, and a non-ASCII character where TOML allows none.
  for (const char* text : {"[network.relay]\nmode = \"IO_URING\"\n", "[motd]\nmode = \"local\" \u00e9\n"}) {
    SCOPED_TRACE(text);
    TempDir dir;
    write_file(dir / "config.toml", text);
    ChildProcess relay(kBinary, dir.path());
    EXPECT_EQ(relay.wait_exit(), 1);
    EXPECT_EQ(relay.err(), "error: failed to parse TOML config config.toml\n");
    EXPECT_EQ(relay.out(), "");  // logging was never started
  }
}

TEST(Process, FailedValidationNamesTheRule) {
  TempDir dir;
  write_file(dir / "config.toml", "[api]\nmode = \"http\"\n");
  ChildProcess relay(kBinary, dir.path());
  EXPECT_EQ(relay.wait_exit(), 1);
  EXPECT_EQ(relay.err(), "error: api.base_url is required when api.mode is \"http\"\n");
}

// A loopback listener without SO_REUSEPORT on a port of its own: a relay's bind to
// that port fails. The descriptor (-1 on failure) and the port; the caller closes it.
std::pair<int, std::uint16_t> hold_loopback_port() {
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (holder < 0 || ::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(holder, 1) != 0 || ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot hold a loopback port: " << std::strerror(errno);
    if (holder >= 0) ::close(holder);
    return {-1, 0};
  }
  return {holder, ntohs(addr.sin_port)};
}

TEST(Process, ListenAddressInUseExitsWithStatusOneAndNoShutdownLines) {
  // A listener without SO_REUSEPORT: the relay's bind to the same port must fail.
  const auto [holder, held_port] = hold_loopback_port();
  ASSERT_GE(holder, 0);

  TempDir dir;
  write_file(dir / "config.toml",
             "[network.socket]\nlisten_addr = \"127.0.0.1:" + std::to_string(held_port) + "\"\n");
  ChildProcess relay(kBinary, dir.path());
  EXPECT_EQ(relay.wait_exit(), 1);
  ::close(holder);
  std::string err = relay.err();
  EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
  EXPECT_EQ(count_occurrences(err, "\n"), 1u) << err;
  EXPECT_NE(err.find("in use"), std::string::npos) << err;
  EXPECT_EQ(relay.out().find("received shutdown signal"), std::string::npos) << relay.out();
}

TEST(Process, BrokenReloadKeepsTheOldConfigurationAndAFixedOneApplies) {
  TempDir dir;
  write_file(dir / "config.toml", kQuietSocket);
  ChildProcess relay(kBinary, dir.path());
  ASSERT_TRUE(relay.wait_for_output("starting vardel-korvu proxy")) << relay.err();
  // The reload watcher notes the marker's time when it starts (a touch before that
  // is a leftover, not a request); it starts before the signal handlers are set.
  ASSERT_TRUE(relay.wait_for_signal_handlers());

  write_file(dir / "config.toml", kQuietSocket + "[network.buffer]\nrelay_buffer_size = \"big\"\n");
  touch_marker(dir.path(), 1);
  ASSERT_TRUE(relay.wait_for_output("reload failed: failed to parse TOML config config.toml")) << relay.out();
  EXPECT_EQ(count_occurrences(relay.out(), "detected .reload file touch, reloading..."), 1u);

  // A fixed file applies, including its log level: after it, INFO lines are filtered.
  write_file(dir / "config.toml", kQuietSocket + "[logging]\nlevel = \"warn\"\n");
  touch_marker(dir.path(), 2);
  ASSERT_TRUE(wait_for_count(relay, "detected .reload file touch", 2)) << relay.out();

  // The next touch with a broken file shows the WARN but no longer the INFO line.
  write_file(dir / "config.toml", "[network.relay]\nmode = 1\n");
  touch_marker(dir.path(), 3);
  ASSERT_TRUE(wait_for_count(relay, "reload failed", 2)) << relay.out();
  EXPECT_EQ(count_occurrences(relay.out(), "detected .reload file touch"), 2u) << relay.out();

  // A non-ASCII bare key is a syntax error like any other.
  write_file(dir / "config.toml", "[logging]\nl\u00e9vel = \"info\"\n");
  touch_marker(dir.path(), 4);
  ASSERT_TRUE(wait_for_count(relay, "reload failed: failed to parse TOML config config.toml", 3)) << relay.out();
}

std::string gunzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 31), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

TEST(Process, CompressedLogFileIsArchivedAtShutdown) {
  TempDir dir;
  write_file(dir / "config.toml", kQuietSocket + "[logging.file]\nmode = \"compress\"\n");
  ChildProcess relay(kBinary, dir.path());
  ASSERT_TRUE(relay.wait_for_output("starting vardel-korvu proxy")) << relay.err();
  ASSERT_TRUE(relay.wait_for_signal_handlers());
  relay.signal(SIGTERM);
  ASSERT_EQ(relay.wait_exit(), 0) << relay.err();

  fs::path logs = dir / "data/logs";
  EXPECT_FALSE(fs::exists(logs / "latest.log"));
  int archives = 0;
  for (const auto& entry : fs::directory_iterator(logs)) {
    std::string name = entry.path().filename().string();
    ASSERT_TRUE(name.size() > 7 && name.substr(name.size() - 7) == ".log.gz") << name;
    ++archives;
    std::string lines = gunzip(read_file(entry.path()));
    EXPECT_NE(lines.find("\"message\":\"starting vardel-korvu proxy\""), std::string::npos) << lines;
    EXPECT_NE(lines.find("flushing logs and compressing active log file..."), std::string::npos) << lines;
  }
  EXPECT_EQ(archives, 1);
}

TEST(Process, UnopenableLogFileFallsBackToAProcessIdName) {
  TempDir dir;
  write_file(dir / "config.toml", kQuietSocket + "[logging.file]\nmode = \"none\"\n");
  // A directory where the log file should be: opening it for append fails even as root.
  fs::create_directories(dir / "data/logs/latest.log");
  ChildProcess relay(kBinary, dir.path());
  ASSERT_TRUE(relay.wait_for_output("starting vardel-korvu proxy")) << relay.err();
  ASSERT_TRUE(relay.wait_for_signal_handlers());
  fs::path fallback = dir / "data/logs" / ("latest-" + std::to_string(relay.pid()) + ".log");
  relay.signal(SIGTERM);
  ASSERT_EQ(relay.wait_exit(), 0) << relay.err();
  ASSERT_TRUE(fs::exists(fallback));
  EXPECT_NE(read_file(fallback).find("starting vardel-korvu proxy"), std::string::npos);
}

TEST(Process, DrainWithoutConnectionsEndsAtOnce) {
  TempDir dir;
  // A period no test waits for: the drain must end because nothing is running.
  write_file(dir / "config.toml", kQuietSocket + "[shutdown]\ndrain_timeout_ms = 600000\n");
  ChildProcess relay(kBinary, dir.path());
  ASSERT_TRUE(relay.wait_for_output("starting vardel-korvu proxy")) << relay.err();
  ASSERT_TRUE(relay.wait_for_signal_handlers());
  relay.signal(SIGTERM);
  ASSERT_EQ(relay.wait_exit(), 0) << relay.out() << relay.err();
  const std::string out = relay.out();
  const auto started = out.find("draining connections before shutdown connections=0 drain_timeout_ms=600000");
  const auto ended = out.find("connection drain ended reason=all_closed connections=0");
  ASSERT_NE(started, std::string::npos) << out;
  ASSERT_NE(ended, std::string::npos) << out;
  EXPECT_LT(started, ended);
  EXPECT_LT(ended, out.find(kShutdownLines[0])) << out;
  expect_shutdown_lines_in_order(out);
}

// ---- Command line ---------------------------------------------------------------

// What a command left in its working directory, besides the captured output.
std::set<std::string> files_left(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (name != ".stdout" && name != ".stderr") names.insert(name);
  }
  return names;
}

TEST(CommandLine, VersionPrintsTheNameAndTheProjectVersion) {
  TempDir dir;
  ChildProcess command(kBinary, dir.path(), {"--version"});
  EXPECT_EQ(command.wait_exit(), 0);
  EXPECT_EQ(command.raw_out(), "vardel-korvu " KORVU_PROJECT_VERSION "\n");
  EXPECT_EQ(command.err(), "");
  EXPECT_TRUE(files_left(dir).empty());
}

TEST(CommandLine, AnythingElsePrintsTheUsageAndExitsWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-c"}, {"check"}, {""}, {"--check", "--version"}, {"--version", "extra"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    TempDir dir;
    ChildProcess command(kBinary, dir.path(), args);
    EXPECT_EQ(command.wait_exit(), 2);
    EXPECT_EQ(command.raw_out(), "");
    EXPECT_EQ(command.err().rfind("usage: vardel-korvu [--check | --version]\n", 0), 0u) << command.err();
    EXPECT_TRUE(files_left(dir).empty());
  }
}

TEST(CommandLine, CheckAcceptsAValidFileWithoutBindingOrLogging) {
  // The listen address is taken (no SO_REUSEPORT on the holder): a bind would fail.
  const auto [holder, held_port] = hold_loopback_port();
  ASSERT_GE(holder, 0);

  TempDir dir;
  write_file(dir / "config.toml", "[network.socket]\nlisten_addr = \"127.0.0.1:" +
                                      std::to_string(held_port) +
                                      "\"\n[logging.file]\npath = \"logs/relay.log\"\n"
                                      "[api]\nmode = \"http\"\nbase_url = \"http://127.0.0.1:9/api/\"\n");
  ChildProcess command(kBinary, dir.path(), {"--check"});
  EXPECT_EQ(command.wait_exit(), 0) << command.err();
  ::close(holder);
  EXPECT_EQ(command.raw_out(), "config.toml is valid\n");
  EXPECT_EQ(command.err(), "");
  EXPECT_EQ(files_left(dir), std::set<std::string>{"config.toml"});
}

TEST(CommandLine, CheckRefusesWithTheStartUpErrorLine) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no config.toml at all
    const char* error;   // the whole standard error; nullptr: one "error: " line
  };
  const Case cases[] = {
      {"missing file", nullptr, "error: config file config.toml not found\n"},
      {"parse error", "[network.relay]\nmode = \"IO_URING\"\n", "error: failed to parse TOML config config.toml\n"},
      {"validation", "[api]\nmode = \"http\"\n", "error: api.base_url is required when api.mode is \"http\"\n"},
      // Loads, but the control-API client that start-up builds refuses the URL.
      {"api client", "[api]\nmode = \"http\"\nbase_url = \"\"\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.config != nullptr) write_file(dir / "config.toml", c.config);
    ChildProcess command(kBinary, dir.path(), {"--check"});
    EXPECT_EQ(command.wait_exit(), 1);
    EXPECT_EQ(command.raw_out(), "");
    const std::string err = command.err();
    if (c.error != nullptr) {
      EXPECT_EQ(err, c.error);
    } else {
      EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
      EXPECT_EQ(count_occurrences(err, "\n"), 1u) << err;
    }
    // A missing file is reported, never created.
    EXPECT_EQ(files_left(dir).size(), c.config != nullptr ? 1u : 0u);
  }
}

}  // namespace
