/*
 * Checks that to_toml and parse_toml_config agree with each other and with TOML 1.1.
 * everything_set builds a configuration that differs from the default in every field, and the
 * round-trip test writes it and reads it back. Other tests pin down the writer's exact output:
 * which string form it picks, where optional tables go, and how it refuses invalid UTF-8. The last
 * test feeds the reader single documents, each judged valid or invalid. It also checks the line
 * and column in an error and the values decoded from TOML 1.1 escapes.
 */
#include "config/toml_io.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vardel_korvu::config {
namespace {

namespace kc = korvu::config;

// Every field away from its default and every optional present, so that the writer
// and the reader have to agree on all of them.
kc::VardelKorvuConfig everything_set() {
  kc::VardelKorvuConfig c;
  auto& s = c.network.socket;
  s.listen_addr = "[::]:25566";
  s.multipath_tcp = false;
  s.first_packet_timeout_ms = 1;
  s.tcp_nodelay = false;
  s.tcp_keepalive = false;
  s.keepalive_secs = 0;
  // Shifting the all-ones 64-bit value right by one gives 9223372036854775807, the largest integer
  // a TOML integer (signed 64-bit) can hold.
  s.keepalive_interval_secs = 18446744073709551615u >> 1;
  s.keepalive_retries = 4294967295u;
  s.recv_buffer_size = 1;
  s.send_buffer_size = 2;
  s.reuse_address = false;
  s.reuse_port = false;
  s.listen_backlog = 0;
  s.tcp_fastopen = false;
  s.tcp_fastopen_queue = 7;
  s.tcp_quickack = false;
  s.ip_tos = 255;
  s.congestion_control = "bbr";
  s.bind_interface = "eth0";
  s.fwmark = 9;
  s.tcp_notsent_lowat = 0;
  s.so_busy_poll = 50;
  c.network.relay.mode = kc::RelayMode::LinuxSplice;
  c.network.buffer = {1, 2, 3, 4};
  c.motd.mode = kc::MotdMode::Upstream;
  // The backslash is part of the text, so the writer has to escape it or use a literal string.
  c.motd.local_json = R"({"a":"b\\c"})";
  c.motd.upstream_addr = "play.example.org:25565";
  c.motd.protocol = kc::StatusProtocol::NegativeOne;
  c.motd.ping_mode = kc::PingMode::Disconnect;
  // The text holds both quote kinds, so no literal string can carry it and a basic string must
  // escape the double quotes.
  c.motd.ping_target_addr = "it's \"quoted\"";
  c.motd.upstream_ping_timeout_ms = 3;
  c.motd.favicon = {kc::FaviconMode::Remove, "icons/ünïcode.png", "fav:1"};
  c.logging.level = kc::LogLevelSetting::from_text("info,korvu::relay=trace");
  c.logging.format = kc::LogFormat::Json;
  c.logging.async_enabled = false;
  c.logging.stats_log_interval_secs = 0;
  c.logging.file = kc::LogFileConfig{"logs/now.log", kc::LogFileMode::Rename};
  c.api.mode = kc::ApiMode::Http;
  c.api.base_url = "https://api.example.org/v1/";
  c.api.bearer_token = "line one\nline two";
  // An empty string must still be written and read back, not taken as absent.
  c.api.entry_node_key = "";
  c.api.timeout_ms = 4;
  c.api.traffic_interval_ms = 5;
  c.api.mock_target_addr = "10.0.0.1:1";
  // Carriage return, tab, 0x01 and 0x7f cannot appear raw in a basic string and must be escaped.
  c.api.mock_rewrite_addr = "cr\r\ttab\x01\x7f";
  // Three single quotes cannot sit inside a literal string.
  c.api.mock_connection_id_prefix = "'''";
  c.api.mock_kick_reason = "\\ and '";
  c.network.proxy_protocol = kc::ProxyProtocolConfig{{"10.0.0.0/8", "2001:db8::/32"}, kc::ProxyProtocolVersion::V1};
  c.network.limits = kc::LimitsConfig{1, 2, 3, 4, 5, 6};
  c.motd.upstream_cache_ms = 7;
  c.metrics.listen_addr = "[::1]:9567";
  return c;
}

TEST(TomlIo, WrittenConfigurationReadsBackUnchanged) {
  const kc::VardelKorvuConfig config = everything_set();
  auto text = to_toml(config);
  ASSERT_TRUE(text.ok()) << text.error().full();
  auto back = parse_toml_config(*text, "written");
  ASSERT_TRUE(back.ok()) << back.error().full() << "\n" << *text;
  // The whole value is compared, so a field the writer drops or the reader ignores makes this
  // fail.
  EXPECT_EQ(*back, config) << *text;
}

TEST(TomlIo, StringFormsFollowTheirContent) {
  kc::VardelKorvuConfig config;
  config.api.bearer_token = "plain ünïcode";
  config.api.entry_node_key = R"(has "quotes" and \)";
  config.api.mock_rewrite_addr = "both ' and \"";
  config.api.mock_kick_reason = "two\nlines";
  auto text = to_toml(config);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("bearer_token = \"plain ünïcode\"\n"), std::string::npos) << *text;
  // Double quotes and a backslash but no single quote: the writer picks a literal string, so
  // nothing is escaped.
  EXPECT_NE(text->find(R"(entry_node_key = 'has "quotes" and \')" "\n"), std::string::npos) << *text;
  // A single quote rules out a literal string, so the writer falls back to a basic string and
  // escapes the double quote.
  EXPECT_NE(text->find(R"(mock_rewrite_addr = "both ' and \"")" "\n"), std::string::npos) << *text;
  // A newline stays on one line as the escape \n in a basic string.
  EXPECT_NE(text->find(R"(mock_kick_reason = "two\nlines")" "\n"), std::string::npos) << *text;
  EXPECT_EQ(text->find("config_path"), std::string::npos);
}

TEST(TomlIo, LogFileTableOnlyWhenPresent) {
  kc::VardelKorvuConfig config;
  EXPECT_EQ(to_toml(config)->find("[logging.file]"), std::string::npos);
  // emplace gives the table its default keys. The expected text shows the table right after the
  // logging keys, with a blank line before each table header.
  config.logging.file.emplace();
  EXPECT_NE(to_toml(config)->find("stats_log_interval_secs = 10\n\n[logging.file]\n"
                                  "path = \"data/logs/latest.log\"\nmode = \"compress\"\n\n[api]\n"),
            std::string::npos);
}

TEST(TomlIo, MetricsTableOnlyWhenPresent) {
  kc::VardelKorvuConfig config;
  EXPECT_EQ(to_toml(config)->find("[metrics]"), std::string::npos);
  config.metrics.listen_addr = "127.0.0.1:9567";
  const std::string text = *to_toml(config);
  // The metrics table is the last thing written.
  EXPECT_TRUE(text.ends_with("\n\n[metrics]\nlisten_addr = \"127.0.0.1:9567\"\n")) << text;
}

TEST(TomlIo, InvalidUtf8CannotBeWritten) {
  kc::VardelKorvuConfig config;
  config.motd.favicon.path = std::string("icon\xff.png");
  auto text = to_toml(config);
  ASSERT_FALSE(text.ok());
  // The error names the dotted key of the string that failed.
  EXPECT_EQ(text.error().full(), "string value of key `motd.favicon.path` is not valid UTF-8");
}

// Exactly TOML 1.1: its additions load, and what it does not allow fails like any other
// syntax error, including non-ASCII text outside strings and comments (which must not
// reach undefined behaviour in the TOML library). Each verdict was checked against an
// independent TOML 1.1 parser.
TEST(TomlIo, AcceptsExactlyToml11) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      // Non-ASCII: only inside strings and comments.
      {"key\u00e9 = 1", false},
      {"zz = 1 \u00e9", false},
      {"\u00e9 = 1", false},
      {"x = 1\u00a0", false},
      {"a = 1\n\u3000b = 2", false},
      {"a = [1 \u00e9]", false},
      {"a = \"\u00e9\" # comment \u00e9", true},
      {"\"k\u00e9\" = 1", true},
      {"a = [\n 1, # \u00e9\n 2,\n]", true},
      {"\xEF\xBB\xBF" "a = 1", true},
      // Bare keys and numbers as TOML 1.1 has them.
      {"a+b = 1", false},
      {"[a+b]", false},
      {"a = 0x1p3", false},
      {"a = 0x1.8p1", false},
      {"a = 0xff", true},
      {"0x1p3 = 1", true},
      {"a = +1", true},
      {"a = +1.5e+3", true},
      {"a = 1979-05-27T07:32:00+07:00", true},
      {"a.b.c = 1\n[[t.u]]\nc = -inf", true},
      // The TOML 1.1 additions.
      {"t = {\n  a = 1, # one\n  b = 2,\n}", true},
      {"t = { a = 1, }", true},
      {"t = {a = 1 b = 2}", false},
      {"t = {,}", false},
      {"s = \"\\e\"", true},
      {"s = \"\\x41\\xe9\"", true},
      {"s = \"\\xZZ\"", false},
      {"t = 07:32", true},
      {"t = 07:32:", false},
      {"d = 1979-05-27T07:32Z", true},
      {"d = 1979-05-27 07:32", true},
      // Strings that end in quotes.
      {"s = \"\"\"a\"\"\"\"", true},
      {"s = '''a'''''", true},
      {"s = \"a\nb\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_toml_config(c.text, "t");
    EXPECT_EQ(parsed.ok(), c.valid) << (parsed.ok() ? std::string() : parsed.error().full());
  }

  // Columns count from 1: `k` is column 1, so the non-ASCII character is reported at column 2.
  auto position = parse_toml_config("a = 1\nk\u00e9y = 2\n", "t");
  ASSERT_FALSE(position.ok());
  EXPECT_NE(position.error().message().find("at line 2, column 2"), std::string::npos) << position.error().full();

  // A multi-line inline table with a trailing comma and the \e and \x escapes, all TOML 1.1
  // additions.
  auto values = parse_toml_config("api = {\n  mock_kick_reason = \"\\e[1m\\xe9\",\n  timeout_ms = 7,\n}\n", "t");
  ASSERT_TRUE(values.ok()) << values.error().full();
  // \e decodes to byte 0x1b. \xe9 stands for code point U+00E9 and comes back as its UTF-8 form,
  // not as the single byte 0xe9.
  EXPECT_EQ(values->api.mock_kick_reason, "\x1b[1m\u00e9");
  EXPECT_EQ(values->api.timeout_ms, 7u);
}

}  // namespace
}  // namespace vardel_korvu::config
