/*
 * Tests the configuration loader end to end in a scratch directory. Each fixture test writes a
 * config.toml into a fresh temporary directory, calls load_config on it, and compares either the
 * result or the error text. Expected configurations start from defaults_read_from_file and apply
 * only the keys a case changes. A golden copy pins the default file byte for byte, and the error
 * cases check the whole message chain, including context frames, dotted key paths and line and
 * column positions.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace vardel_korvu::config {
namespace {

namespace fs = std::filesystem;
namespace kc = korvu::config;

// The whole default file, byte for byte.
constexpr std::string_view kGoldenDefaultFile = R"golden(#:schema ./config.schema.json

[network.socket]
listen_addr = "0.0.0.0:25565"
multipath_tcp = true
first_packet_timeout_ms = 5000
tcp_nodelay = true
tcp_keepalive = true
keepalive_secs = 30
keepalive_interval_secs = 5
keepalive_retries = 3
reuse_address = true
reuse_port = true
listen_backlog = 1024
tcp_fastopen = true
tcp_quickack = true
ip_tos = 184
tcp_notsent_lowat = 16384

[network.relay]
mode = "async"

[network.buffer]
relay_buffer_size = 65536
io_uring_buffer_size = 65536
splice_pipe_chunk_size = 65536
packet_read_buffer_size = 16384

[motd]
mode = "local"
local_json = '{"version":{"name":"\u00a7bvardel-korvu \u00a77status","protocol":-1},"players":{"max":100,"online":{online_player},"sample":[{"name":"\u00a77mode \u00a78> \u00a7f{relay_mode}","id":"00000000-0000-0000-0000-000000000001"},{"name":"\u00a77ping \u00a78> \u00a7b{ping_mode}","id":"00000000-0000-0000-0000-000000000002"},{"name":"\u00a77target \u00a78> \u00a7f{motd_target_addr}","id":"00000000-0000-0000-0000-000000000003"}]},"description":{"text":"\u00a7bvardel-korvu \u00a78\u00bb \u00a7fclean minecraft relay\n\u00a77online \u00a7f{online_player} \u00a78| \u00a77favicon \u00a7f{favicon_mode} \u00a78| \u00a77ping \u00a7b{ping_mode}"}}'
upstream_addr = "mc.hypixel.net:25565"
protocol = "client"
ping_mode = "local"
upstream_ping_timeout_ms = 1500

[motd.favicon]
mode = "json"

[logging]
level = "info"
format = "compact"
async_enabled = true
stats_log_interval_secs = 10

[api]
mode = "mock"
timeout_ms = 5000
traffic_interval_ms = 5000
mock_target_addr = "127.0.0.1:25565"
mock_connection_id_prefix = "KRVU"
)golden";

// This is the default status template on its own. It must equal the local_json value in the golden
// file, where it sits in a single-quoted TOML literal string so its backslash escapes reach the
// JSON unchanged.
constexpr std::string_view kGoldenLocalJson = R"json({"version":{"name":"\u00a7bvardel-korvu \u00a77status","protocol":-1},"players":{"max":100,"online":{online_player},"sample":[{"name":"\u00a77mode \u00a78> \u00a7f{relay_mode}","id":"00000000-0000-0000-0000-000000000001"},{"name":"\u00a77ping \u00a78> \u00a7b{ping_mode}","id":"00000000-0000-0000-0000-000000000002"},{"name":"\u00a77target \u00a78> \u00a7f{motd_target_addr}","id":"00000000-0000-0000-0000-000000000003"}]},"description":{"text":"\u00a7bvardel-korvu \u00a78\u00bb \u00a7fclean minecraft relay\n\u00a77online \u00a7f{online_player} \u00a78| \u00a77favicon \u00a7f{favicon_mode} \u00a78| \u00a77ping \u00a7b{ping_mode}"}})json";

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is kept in a
    // writable string. A null return means no directory was made, and the test stops.
    std::string pattern = (fs::temp_directory_path() / "korvu-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps cleanup from throwing; anything that cannot be removed is left
    // behind.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path path() const { return dir_ / "config.toml"; }

  // The text is written in binary mode so the bytes on disk are exactly the ones a case supplies,
  // including invalid UTF-8.
  void write(std::string_view text) const {
    std::ofstream out(path(), std::ios::binary);
    out << text;
  }
  std::string read() const {
    std::ifstream in(path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // This uses the WriteDefault path, but the file always exists by the time load_config runs, so
  // nothing is created.
  korvu::Result<kc::VardelKorvuConfig> load(std::string_view text) {
    write(text);
    return load_config(path());
  }
  std::string load_error(std::string_view text) {
    auto result = load(text);
    // On success this returns the "<loaded>" marker, so comparing it with an expected error fails
    // with a readable value.
    if (result.ok()) return "<loaded>";
    return result.error().full();
  }

  // load_config sets config_path to the path it read, so the expected model must carry the same
  // path for equality to hold.
  kc::VardelKorvuConfig defaults_read_from_file() const {
    kc::VardelKorvuConfig c;
    c.config_path = path().string();
    return c;
  }

  fs::path dir_;
};

// The library constant, the default model and the golden text are compared with each other, so all
// three must change together.
TEST(DefaultConfig, StatusTemplateIsTheFixed635ByteLine) {
  EXPECT_EQ(kc::kDefaultLocalJson.size(), 635u);
  EXPECT_EQ(kc::kDefaultLocalJson, kGoldenLocalJson);
  EXPECT_EQ(kc::VardelKorvuConfig{}.motd.local_json, kGoldenLocalJson);
}

// Only the shape of the address is fixed: something before the colon, then port 25565. The size
// check rules out an address that is just ":25565".
TEST(DefaultConfig, UpstreamAddressIsHostAndMinecraftPort) {
  const std::string_view addr = kc::kDefaultUpstreamAddr;
  ASSERT_GT(addr.size(), std::string_view(":25565").size());
  EXPECT_TRUE(addr.ends_with(":25565")) << addr;
}

// These are the texts the TOML mapping writes and accepts, and some differ from the enumerator
// names; StandardCopy, for example, is written as async.
TEST(DefaultConfig, EnumerationTextsAreTheFileTexts) {
  EXPECT_EQ(kc::to_string(kc::RelayMode::StandardCopy), "async");
  EXPECT_EQ(kc::to_string(kc::RelayMode::IoUring), "io_uring");
  EXPECT_EQ(kc::to_string(kc::RelayMode::LinuxSplice), "splice");
  EXPECT_EQ(kc::to_string(kc::MotdMode::Upstream), "upstream");
  EXPECT_EQ(kc::to_string(kc::StatusProtocol::NegativeOne), "negative_one");
  EXPECT_EQ(kc::to_string(kc::PingMode::ZeroMs), "zero_ms");
  EXPECT_EQ(kc::to_string(kc::PingMode::Disconnect), "disconnect");
  EXPECT_EQ(kc::to_string(kc::FaviconMode::Remove), "remove");
  EXPECT_EQ(kc::to_string(kc::LogFormat::Pretty), "pretty");
  EXPECT_EQ(kc::to_string(kc::LogFileMode::Rename), "rename");
  EXPECT_EQ(kc::to_string(kc::ApiMode::Http), "http");
  EXPECT_EQ(kc::to_string(kc::LogLevel::Off), "off");
}

// A setting holds a LogLevel only for an exact lower-case level word. Anything else is kept as a
// string, including case variants, empty text, a leading space and filter directives. In both
// cases filter_text gives back the original text.
TEST(LogLevelSetting, OnlyExactLevelWordsAreLevels) {
  for (std::string_view word : {"error", "warn", "info", "debug", "trace", "off"}) {
    const auto setting = kc::LogLevelSetting::from_text(word);
    ASSERT_TRUE(std::holds_alternative<kc::LogLevel>(setting.value)) << word;
    EXPECT_EQ(kc::to_string(std::get<kc::LogLevel>(setting.value)), word);
    EXPECT_EQ(setting.filter_text(), word);
  }
  for (std::string_view text : {"INFO", "Info", "", " info", "info,korvu=debug", "korvu::relay=trace"}) {
    const auto setting = kc::LogLevelSetting::from_text(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(setting.value)) << text;
    EXPECT_EQ(setting.filter_text(), text);
  }
}

// The missing file is first created with exactly the golden text and then read back, so the loaded
// model equals the defaults.
TEST_F(ConfigFileTest, MissingFileIsCreatedWithTheDefaultTextThenLoaded) {
  auto config = load_config(path());
  ASSERT_TRUE(config.ok()) << config.error().full();
  EXPECT_EQ(read(), kGoldenDefaultFile);
  EXPECT_EQ(*config, defaults_read_from_file());
}

// default_file_text is the same function the packaging tool calls, so this test also pins the
// packaged file's contents.
TEST_F(ConfigFileTest, DefaultFileTextMatchesWithoutTouchingTheDisk) {
  auto text = default_file_text();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, kGoldenDefaultFile);
}

TEST_F(ConfigFileTest, FixedPathIsResolvedInTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  // The previous working directory is restored before any assertion, so a failed check cannot
  // leave later tests running inside the scratch directory.
  fs::current_path(dir_);
  auto config = load_config();
  fs::current_path(previous);
  ASSERT_TRUE(config.ok()) << config.error().full();
  // config_path keeps the relative name exactly as it was resolved, not an absolute path.
  EXPECT_EQ(config->config_path, "config.toml");
  EXPECT_EQ(read(), kGoldenDefaultFile);
}

TEST_F(ConfigFileTest, MissingParentDirectoriesAreCreated) {
  // Three missing directory levels must be created by create_directories before the default file
  // can be written.
  const fs::path nested = dir_ / "etc" / "korvu" / "config.toml";
  auto config = load_config(nested);
  ASSERT_TRUE(config.ok()) << config.error().full();
  EXPECT_EQ(config->config_path, nested.string());
  EXPECT_TRUE(fs::is_regular_file(nested));
}

TEST_F(ConfigFileTest, ExistingFilesLoadAsDefaultsAndAreNotRewritten) {
  // An empty file, a file with only comments and a file with only an empty table all exist, so no
  // default is written. Each parses to the defaults and is left on disk byte for byte as it was.
  for (std::string_view text : {"", "# only a comment\n\n   # another\n", "[network.socket]\n"}) {
    auto config = load(text);
    ASSERT_TRUE(config.ok()) << config.error().full();
    EXPECT_EQ(*config, defaults_read_from_file()) << text;
    EXPECT_EQ(read(), text);
  }
}

// Each case parses a small file and expects the defaults plus its own changes. Unknown keys and
// tables are ignored, including relay and buffer placed at the top level instead of under network.
// Optional fields given a zero value stay present. The top value of each unsigned range loads.
// TOML 1.1 multi-line inline tables and the \e escape parse. An empty base_url, a blank
// listen_addr and an empty favicon path pass, because validation checks only presence or
// emptiness.
TEST_F(ConfigFileTest, MappingFollowsTheModel) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::function<void(kc::VardelKorvuConfig&)> expect;  // applied to the defaults
  };
  const Case cases[] = {
      {"listen_addr only", "[network.socket]\nlisten_addr = \"127.0.0.1:30000\"\n",
       [](auto& c) { c.network.socket.listen_addr = "127.0.0.1:30000"; }},
      {"metrics listener", "[metrics]\nlisten_addr = \"127.0.0.1:9567\"\n",
       [](auto& c) { c.metrics.listen_addr = "127.0.0.1:9567"; }},
      {"unknown keys and tables",
       "extra = 1\n[network.socket]\nnot_a_key = \"x\"\n[unknown]\na = [1, 2]\n[network.unknown]\nb = true\n",
       [](auto&) {}},
      {"top-level relay and buffer tables",
       "[relay]\nmode = \"splice\"\n[buffer]\nrelay_buffer_size = 1\n", [](auto&) {}},
      {"ip_tos 0 stays present", "[network.socket]\nip_tos = 0\n",
       [](auto& c) { c.network.socket.ip_tos = std::uint8_t{0}; }},
      {"range limits", "[network.socket]\nip_tos = 255\nlisten_backlog = 4294967295\nfwmark = 0\n"
                       "first_packet_timeout_ms = 9223372036854775807\n",
       [](auto& c) {
         c.network.socket.ip_tos = std::uint8_t{255};
         c.network.socket.listen_backlog = 4294967295u;
         c.network.socket.fwmark = 0u;
         c.network.socket.first_packet_timeout_ms = 9223372036854775807u;
       }},
      {"io_uring", "[network.relay]\nmode = \"io_uring\"\n",
       [](auto& c) { c.network.relay.mode = kc::RelayMode::IoUring; }},
      {"upper-case level is a directive", "[logging]\nlevel = \"INFO\"\n",
       [](auto& c) { c.logging.level.value = std::string("INFO"); }},
      {"level word", "[logging]\nlevel = \"trace\"\n",
       [](auto& c) { c.logging.level.value = kc::LogLevel::Trace; }},
      {"empty logging.file table", "[logging.file]\n",
       [](auto& c) { c.logging.file = kc::LogFileConfig{}; }},
      {"logging.file keys", "[logging.file]\npath = \"x.log\"\nmode = \"none\"\n",
       [](auto& c) { c.logging.file = kc::LogFileConfig{"x.log", kc::LogFileMode::None}; }},
      {"dotted keys and inline tables",
       "motd.favicon = { mode = \"passthrough\", target_addr = \"a:1\" }\napi.mock_kick_reason = \"\"\n",
       [](auto& c) {
         c.motd.favicon.mode = kc::FaviconMode::Passthrough;
         c.motd.favicon.target_addr = "a:1";
         c.api.mock_kick_reason = "";
       }},
      {"TOML 1.1 inline table over lines", "[network]\nrelay = {\n  mode = \"splice\",\n}\n",
       [](auto& c) { c.network.relay.mode = kc::RelayMode::LinuxSplice; }},
      {"TOML 1.1 escape", "[api]\nmock_kick_reason = \"\\e[1mbold\"\n",
       [](auto& c) { c.api.mock_kick_reason = "\x1b[1mbold"; }},
      {"http with empty base_url", "[api]\nmode = \"http\"\nbase_url = \"\"\n",
       [](auto& c) {
         c.api.mode = kc::ApiMode::Http;
         c.api.base_url = "";
       }},
      {"blank listen_addr passes", "[network.socket]\nlisten_addr = \" \"\n",
       [](auto& c) { c.network.socket.listen_addr = " "; }},
      {"favicon path present but empty", "[motd.favicon]\nmode = \"path\"\npath = \"\"\n",
       [](auto& c) {
         c.motd.favicon.mode = kc::FaviconMode::Path;
         c.motd.favicon.path = "";
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto config = load(tc.text);
    ASSERT_TRUE(config.ok()) << config.error().full();
    kc::VardelKorvuConfig expected = defaults_read_from_file();
    tc.expect(expected);
    EXPECT_EQ(*config, expected);
  }
}

// After the prefix, each cause names the full dotted key, the expected type, range or allowed
// variants, and the position. The column points at the value: "ip_tos = " is nine characters, so
// 256 starts at column 10.
TEST_F(ConfigFileTest, BadValuesFailWithTheKeyAndPosition) {
  const std::string prefix = "failed to parse TOML config " + path().string() + ": ";
  struct Case {
    std::string_view text;
    std::string_view cause;
  };
  const Case cases[] = {
      {"[network.socket]\nip_tos = 256\n",
       "invalid value 256 for key `network.socket.ip_tos`: expected an unsigned 8-bit integer (0 to 255) "
       "at line 2, column 10"},
      {"[network.socket]\nlisten_backlog = -1\n",
       "invalid value -1 for key `network.socket.listen_backlog`: expected an unsigned 32-bit integer "
       "(0 to 4294967295) at line 2, column 18"},
      {"[network.socket]\nfwmark = 4294967296\n",
       "invalid value 4294967296 for key `network.socket.fwmark`: expected an unsigned 32-bit integer "
       "(0 to 4294967295) at line 2, column 10"},
      {"[api]\ntimeout_ms = -5\n",
       "invalid value -5 for key `api.timeout_ms`: expected an unsigned 64-bit integer "
       "(0 to 18446744073709551615) at line 2, column 14"},
      {"[network.relay]\nmode = \"IO_URING\"\n",
       "unknown variant `IO_URING` for key `network.relay.mode`, expected one of `async`, `io_uring`, "
       "`splice` at line 2, column 8"},
      {"[motd]\nping_mode = \"zero\"\n",
       "unknown variant `zero` for key `motd.ping_mode`, expected one of `local`, `zero_ms`, "
       "`passthrough`, `disconnect` at line 2, column 13"},
      {"[logging.file]\nmode = \"gzip\"\n",
       "unknown variant `gzip` for key `logging.file.mode`, expected one of `none`, `rename`, `compress` "
       "at line 2, column 8"},
      {"[network.socket]\ntcp_nodelay = 1\n",
       "invalid type for key `network.socket.tcp_nodelay`: expected a boolean, found an integer "
       "at line 2, column 15"},
      {"[network.socket]\nlisten_backlog = 1.0\n",
       "invalid type for key `network.socket.listen_backlog`: expected an unsigned 32-bit integer, "
       "found a float at line 2, column 18"},
      {"[motd]\nlocal_json = 1\n",
       "invalid type for key `motd.local_json`: expected a string, found an integer at line 2, column 14"},
      {"[api]\nmode = true\n",
       "invalid type for key `api.mode`: expected a string, found a boolean at line 2, column 8"},
      {"network = \"x\"\n",
       "invalid type for key `network`: expected a table, found a string at line 1, column 11"},
      {"[[logging.file]]\npath = \"a\"\n",
       "invalid type for key `logging.file`: expected a table, found an array at line 1, column 1"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    const std::string error = load_error(tc.text);
    EXPECT_EQ(error, prefix + std::string(tc.cause));
  }
}

// A syntax error is wrapped in the parse context frame, and the position appears in the innermost
// message. A key given twice is also refused, and the reported line is the second occurrence.
TEST_F(ConfigFileTest, SyntaxErrorsNameLineAndColumn) {
  auto result = load("[network.socket]\nlisten_addr = \n");
  ASSERT_FALSE(result.ok());
  const korvu::Error& error = result.error();
  EXPECT_EQ(error.message(), "failed to parse TOML config " + path().string());
  EXPECT_NE(error.root_message().find("at line 2, column"), std::string::npos) << error.full();

  const std::string duplicate = load_error("[api]\nmode = \"mock\"\nmode = \"http\"\n");
  EXPECT_NE(duplicate.find("at line 3, column"), std::string::npos) << duplicate;
}

// Most cases break the rule under test and also a later rule, so the expected message shows which
// check runs first.
TEST_F(ConfigFileTest, ValidationRulesApplyInOrder) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"[network.socket]\nlisten_addr = \"\"\n[motd]\nlocal_json = \"\"\n",
       "network.socket.listen_addr cannot be empty"},
      {"[motd]\nlocal_json = \"\"\nupstream_addr = \"\"\n", "motd.local_json cannot be empty"},
      {"[motd]\nupstream_addr = \"\"\n[api]\nmock_target_addr = \"\"\n", "motd.upstream_addr cannot be empty"},
      {"[api]\nmode = \"http\"\nbase_url = \"http://x/\"\nmock_target_addr = \"\"\n",
       "api.mock_target_addr cannot be empty"},
      {"[api]\nmode = \"http\"\n[motd.favicon]\nmode = \"path\"\n",
       "api.base_url is required when api.mode is \"http\""},
      {"[motd.favicon]\nmode = \"path\"\n[network.buffer]\nrelay_buffer_size = 0\n",
       "motd.favicon.path is required when motd.favicon.mode is \"path\""},
      {"[network.buffer]\nrelay_buffer_size = 0\n", "network.buffer.relay_buffer_size must be greater than 0"},
      {"[network.buffer]\nio_uring_buffer_size = 0\n",
       "network.buffer.io_uring_buffer_size must be greater than 0"},
      {"[network.buffer]\nsplice_pipe_chunk_size = 0\n",
       "network.buffer.splice_pipe_chunk_size must be greater than 0"},
      {"[network.buffer]\npacket_read_buffer_size = 0\n",
       "network.buffer.packet_read_buffer_size must be greater than 0"},
      {"[api]\ntraffic_interval_ms = 0\n", "api.traffic_interval_ms must be greater than 0"},
      {"[metrics]\nlisten_addr = \"\"\n", "metrics.listen_addr cannot be empty"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto result = load(tc.text);
    ASSERT_FALSE(result.ok());
    // A validation failure is a single message, with no context and no cause.
    EXPECT_EQ(result.error().frames(), std::vector<std::string>{std::string(tc.message)});
  }
}

// A directory passes the file-type check in read_file and then fails at the first read with
// EISDIR. That code becomes the error's code under the read context, and the directory is left in
// place.
TEST_F(ConfigFileTest, DirectoryInPlaceOfTheFileFailsToRead) {
  fs::create_directory(path());
  auto result = load_config(path());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "failed to read config " + path().string());
  EXPECT_EQ(result.error().code(), std::error_code(EISDIR, std::system_category()));
  EXPECT_TRUE(fs::is_directory(path()));
}

TEST_F(ConfigFileTest, SpecialFileInPlaceOfTheFileFailsWithoutBlocking) {
  // The FIFO is opened non-blocking and refused by its file type before any read, so the call
  // returns instead of waiting for a writer.
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  auto result = load_config(path());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().full(), "failed to read config " + path().string() + ": not a regular file");
}

TEST_F(ConfigFileTest, InvalidUtf8FailsToRead) {
  // Each text contains bytes that are not valid UTF-8, one of them only inside a comment. This
  // shows the check runs on the raw text, before TOML parsing.
  for (std::string_view text : {std::string_view("[api]\nmock_kick_reason = \"\xff\"\n"),
                                std::string_view("# caf\xc3\n"), std::string_view("# \xed\xa0\x80\n")}) {
    auto result = load(text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "failed to read config " + path().string());
    EXPECT_NE(result.error().full().find("valid UTF-8"), std::string::npos) << result.error().full();
  }
}

TEST_F(ConfigFileTest, FileInPlaceOfTheParentFailsToCreateTheDirectory) {
  {
    // A regular file where a directory is needed makes create_directories fail. The error has two
    // frames: the context frame and the underlying cause.
    std::ofstream blocker(dir_ / "blocker");
  }
  const fs::path under_file = dir_ / "blocker" / "sub" / "config.toml";
  auto result = load_config(under_file);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "failed to create config directory " + (dir_ / "blocker" / "sub").string());
  EXPECT_EQ(result.error().frames().size(), 2u) << result.error().full();
}

TEST_F(ConfigFileTest, UnwritablePlaceFailsToWriteTheDefault) {
  // procfs refuses new files, even to root.
  const fs::path target = "/proc/korvu-config-test.toml";
  auto result = load_config(target);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "failed to write default config " + target.string());
  EXPECT_EQ(result.error().frames().size(), 2u) << result.error().full();
}

TEST_F(ConfigFileTest, CheckingNeverCreatesTheFile) {
  // With MissingConfig::Fail, an absent file produces a single-frame not-found error and nothing
  // is created, not even parent directories. A file that is present loads as usual, here with a
  // key that the default file does not contain.
  auto missing = load_config(path(), MissingConfig::Fail);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(), "config file " + path().string() + " not found");
  EXPECT_FALSE(fs::exists(path()));
  // Under a missing directory too: nothing is created on the way.
  auto deeper = load_config(dir_ / "sub" / "config.toml", MissingConfig::Fail);
  ASSERT_FALSE(deeper.ok());
  EXPECT_FALSE(fs::exists(dir_ / "sub"));

  write("[shutdown]\ndrain_timeout_ms = 30000\n");
  auto present = load_config(path(), MissingConfig::Fail);
  ASSERT_TRUE(present.ok()) << present.error().full();
  EXPECT_EQ(present->shutdown.drain_timeout_ms, 30000u);
}

// The optional tables of a relay facing the open internet: read when present,
// refused at load when a value makes no sense, absent from the default file.
TEST_F(ConfigFileTest, ProxyProtocolLimitsAndStatusCacheKeys) {
  // Optional tables that are present are read into the model. Only the keys given are set, and the
  // other limits stay unset.
  auto config = load(
      "[network.proxy_protocol]\ntrusted_proxies = [\"10.0.0.0/8\", \"2001:db8::/32\", \"192.0.2.7\"]\n"
      "send_to_upstream = \"v2\"\n"
      "[network.limits]\nmax_connections = 20000\nnew_connections_per_ip_per_sec = 5\n"
      "[motd]\nupstream_cache_ms = 5000\n");
  ASSERT_TRUE(config.ok()) << config.error().full();
  kc::VardelKorvuConfig expected = defaults_read_from_file();
  expected.network.proxy_protocol =
      kc::ProxyProtocolConfig{{"10.0.0.0/8", "2001:db8::/32", "192.0.2.7"}, kc::ProxyProtocolVersion::V2};
  expected.network.limits = kc::LimitsConfig{};
  expected.network.limits->max_connections = 20000u;
  expected.network.limits->new_connections_per_ip_per_sec = 5u;
  expected.motd.upstream_cache_ms = 5000u;
  EXPECT_EQ(*config, expected);

  // An empty table turns nothing on.
  auto empty = load("[network.proxy_protocol]\n[network.limits]\n");
  ASSERT_TRUE(empty.ok()) << empty.error().full();
  // An empty proxy_protocol table still makes the optional present, with no trusted proxies and no
  // upstream version. An empty limits table equals a default LimitsConfig.
  EXPECT_TRUE(empty->network.proxy_protocol->trusted_proxies.empty());
  EXPECT_FALSE(empty->network.proxy_protocol->send_to_upstream);
  EXPECT_EQ(*empty->network.limits, kc::LimitsConfig{});

  // Type and variant errors come from the parser, and the key path includes the array index for a
  // bad element.
  const std::string prefix = "failed to parse TOML config " + path().string() + ": ";
  EXPECT_EQ(load_error("[network.proxy_protocol]\ntrusted_proxies = \"10.0.0.0/8\"\n"),
            prefix + "invalid type for key `network.proxy_protocol.trusted_proxies`: expected an array of "
                     "strings, found a string at line 2, column 19");
  EXPECT_EQ(load_error("[network.proxy_protocol]\ntrusted_proxies = [\"10.0.0.0/8\", 10]\n"),
            prefix + "invalid type for key `network.proxy_protocol.trusted_proxies[1]`: expected a string, "
                     "found an integer at line 2, column 34");
  EXPECT_EQ(load_error("[network.proxy_protocol]\nsend_to_upstream = \"v3\"\n"),
            prefix + "unknown variant `v3` for key `network.proxy_protocol.send_to_upstream`, expected one of "
                     "`v1`, `v2` at line 2, column 20");

  const std::pair<std::string_view, std::string_view> refused[] = {
      {"[network.proxy_protocol]\ntrusted_proxies = [\"10.0.0.0/8\", \"10.0.0.0/33\"]\n",
       "network.proxy_protocol.trusted_proxies: invalid network `10.0.0.0/33`: invalid prefix length"},
      {"[network.proxy_protocol]\ntrusted_proxies = [\"proxy.example\"]\n",
       "network.proxy_protocol.trusted_proxies: invalid network `proxy.example`: expected an IPv4 or IPv6 "
       "address"},
      {"[network.limits]\nmax_connections = 0\n", "network.limits.max_connections must be greater than 0"},
      {"[network.limits]\nmax_connections_per_ip = 0\n",
       "network.limits.max_connections_per_ip must be greater than 0"},
      {"[network.limits]\nnew_connections_per_ip_per_sec = 0\n",
       "network.limits.new_connections_per_ip_per_sec must be greater than 0"},
      {"[network.limits]\nnew_connections_per_ip_per_sec = 1\nnew_connections_per_ip_burst = 0\n",
       "network.limits.new_connections_per_ip_burst must be greater than 0"},
      {"[network.limits]\nmax_pending_connections = 0\n",
       "network.limits.max_pending_connections must be greater than 0"},
      {"[network.limits]\ntracked_addresses = 0\n", "network.limits.tracked_addresses must be greater than 0"},
      {"[network.limits]\nnew_connections_per_ip_burst = 10\n",
       "network.limits.new_connections_per_ip_burst requires network.limits.new_connections_per_ip_per_sec"},
      {"[motd]\nupstream_cache_ms = 0\n", "motd.upstream_cache_ms must be greater than 0"},
  };
  // Each refused text parses but fails validation, so the error is the validation message alone,
  // with no parse context.
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    auto result = load(text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().frames(), std::vector<std::string>{std::string(message)});
  }

  auto text = default_file_text();
  ASSERT_TRUE(text.ok());
  for (std::string_view key : {"proxy_protocol", "limits", "upstream_cache_ms"}) {
    EXPECT_EQ(text->find(key), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace vardel_korvu::config
