/*
 * Pins the output of the layout functions: golden bytes for one compact line, ANSI-stripped text
 * for the other text layouts, and parsed JSON for key order and value types. Events are built from
 * a Callsite, a field vector and an optional span pointer. The Spans fixture nests a traffic span
 * under a connection span, so the layouts show a two-span chain. Every event uses the fixed kTime,
 * and the expected local time text equals kTime in UTC, which the utc_ member keeps true.
 * float_text, compact_location and rfc3339_utc are also checked directly with tables of cases.
 */
#include "logging/layout.hpp"

#include <stdlib.h>

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/test_util.hpp"

namespace vardel_korvu::logging {
namespace {

using korvu::log::Callsite;
using korvu::log::Event;
using korvu::log::Field;
using korvu::log::FieldValue;
using korvu::log::Level;
using korvu::log::Span;
using testing::strip_ansi;
using Json = nlohmann::ordered_json;

// 2023-11-14T22:13:20.123456Z
const TimePoint kTime{std::chrono::microseconds(1'700'000'000'123'456)};

// A connection span with a nested traffic span, as the relay path builds them.
struct Spans {
  Spans() {
    // Fields declared Empty at creation are filled later by record; protocol is recorded without
    // being declared, and the expected output shows it after the declared ones, while the
    // never-recorded player_uuid does not appear.
    connection = Span::create("connection", {{"connection_id", FieldValue()},
                                             {"peer_addr", "127.0.0.1:50000"},
                                             {"player_name", FieldValue()},
                                             {"player_uuid", FieldValue()}});
    connection.record("connection_id", "KRVU-1");
    connection.record("player_name", "Steve");
    connection.record("protocol", 765);
    // The third argument makes connection the parent, so traffic is the innermost span of the
    // chain.
    traffic = Span::create("traffic", {}, &connection);
  }
  Span connection;
  Span traffic;
};

class LayoutTest : public ::testing::Test {
 protected:
  testing::UtcTimeZone utc_;
};

TEST_F(LayoutTest, CompactLineMatchesGoldenBytes) {
  const Callsite site(Level::Error, "vardel_korvu::proxy", "accept failed", "src/main.cpp", 120);
  const std::vector<Field> fields{{"error", "bind: Address in use"}};
  const Event event{site, fields, nullptr};
  // Every byte is fixed: the 256-colour frame codes, the level's 24-bit colour on both badge caps
  // and as the letter's background, the location padded to 18 code points, and the coloured field
  // name and "=".
  EXPECT_EQ(render_compact(event, kTime, "%H:%M:%S"),
            "\x1b[38;5;244m\u300C\x1b[0m\x1b[38;5;250m22:13:20\x1b[0m"
            "\x1b[38;5;244m \u2507 \x1b[0m"
            "\x1b[38;2;243;139;168m\uE0B6\x1b[0m"
            "\x1b[1;38;2;30;30;46;48;2;243;139;168mE\x1b[0m"
            "\x1b[38;2;243;139;168m\uE0B4\x1b[0m"
            "\x1b[38;5;244m\u300D\x1b[0m"
            "\x1b[38;5;246m  src/main.cpp:120\x1b[0m \x1b[38;5;240m\uF061\x1b[0m "
            "accept failed \x1b[3;38;5;110merror\x1b[0m\x1b[38;5;244m=\x1b[0mbind: Address in use\n");
}

TEST_F(LayoutTest, CompactLineWithEveryFieldTypeAndNestedSpans) {
  const Spans spans;
  const Callsite site(Level::Info, "korvu::inbound", "[CONNECT] accepted",
                      "korvu/src/inbound/mod.cpp", 42);
  const std::vector<Field> fields{
      {"peer_addr", "127.0.0.1:50000"},
      {"count", 3},
      {"bytes", std::numeric_limits<std::uint64_t>::max()},
      {"ratio", 0.5},
      {"ok", true},
      {"delta", std::int64_t{-7}},
      {"unset", FieldValue()},
  };
  const Event event{site, fields, &spans.traffic};
  // The location korvu/src/inbound/mod.cpp:42 is cut to "…nbound/mod.cpp:42", the Empty unset
  // field is left out, and the u64 maximum prints in full.
  EXPECT_EQ(strip_ansi(render_compact(event, kTime, "%H:%M:%S")),
            "\u300C22:13:20 \u2507 \uE0B6I\uE0B4\u300D\u2026nbound/mod.cpp:42 \uF061 "
            "[CONNECT] accepted peer_addr=127.0.0.1:50000 count=3 bytes=18446744073709551615 "
            "ratio=0.5 ok=true delta=-7 \uEBAC connection{connection_id=KRVU-1 "
            "peer_addr=127.0.0.1:50000 player_name=Steve protocol=765} \uF101 traffic\n");
}

TEST_F(LayoutTest, CompactLineShowsEachLevelLetterAndEscapesControlCharacters) {
  const Level levels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
  const char letters[] = {'E', 'W', 'I', 'D', 'T'};
  for (int i = 0; i < 5; ++i) {
    const Callsite site(levels[i], "korvu::relay", "m", "src/a.cpp", 1);
    // A newline, an ESC sequence and DEL in one value must each come out as visible escapes, and
    // the only real newline is the one ending the line.
    const std::vector<Field> fields{{"player_name", "Ste\nve\x1b[31m\x7f"}};
    const Event event{site, fields, nullptr};
    const std::string line = render_compact(event, kTime, "%H:%M:%S");
    EXPECT_EQ(strip_ansi(line), std::string("\u300C22:13:20 \u2507 \uE0B6") + letters[i] +
                                    "\uE0B4\u300D       src/a.cpp:1 \uF061 m "
                                    "player_name=Ste\\nve\\x1b[31m\\x7f\n");
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

TEST_F(LayoutTest, CompactLocationFitsEighteenColumns) {
  struct Case {
    std::string_view file;
    std::uint32_t line;
    std::string_view expected;
  };
  // The cases cover padding, exactly 18 code points, one over, backslashes, paths with no src
  // component, a repeated src cut at the first one, and non-ASCII names counted by code point.
  const Case cases[] = {
      {"src/main.cpp", 120, "  src/main.cpp:120"},
      {"src/abc/def.cpp", 12, "src/abc/def.cpp:12"},
      {"src/abc/defg.cpp", 12, "\u2026c/abc/defg.cpp:12"},
      {"korvu/src/network/linux.cpp", 1234, "\u2026rk/linux.cpp:1234"},
      {"korvu\\src\\relay\\mod.cpp", 5, "\u2026c/relay/mod.cpp:5"},
      {"tests/foo.cpp", 3, "   tests/foo.cpp:3"},
      {"mysrc/foo.cpp", 1, "   mysrc/foo.cpp:1"},
      {"/build/x/src/a/src/b.cpp", 1, " src/a/src/b.cpp:1"},
      {"src/\u00FCn\u00EF.cpp", 1, "     src/\u00FCn\u00EF.cpp:1"},
      {"src/\u00FCn\u00EFcode_long.cpp", 1, "\u2026n\u00EFcode_long.cpp:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact_location(c.file, c.line), c.expected) << c.file;
  }
}

TEST_F(LayoutTest, ColoursStayOnWhateverTheEnvironmentSays) {
  ::setenv("NO_COLOR", "1", 1);
  ::setenv("TERM", "dumb", 1);
  const Callsite site(Level::Info, "korvu::relay", "m", "src/a.cpp", 1);
  const Event event{site, {}, nullptr};
  // Colour output ignores NO_COLOR and TERM: both text layouts still contain a 24-bit colour
  // sequence.
  EXPECT_NE(render_compact(event, kTime, "%H:%M:%S").find("\x1b[38;2;"), std::string::npos);
  EXPECT_NE(render_pretty(event, kTime).find("\x1b[38;2;"), std::string::npos);
  ::unsetenv("NO_COLOR");
}

TEST_F(LayoutTest, PrettyBlockListsLocationAndSpansInnermostFirst) {
  const Spans spans;
  const Callsite site(Level::Warn, "korvu::network::linux", "failed to set socket option",
                      "korvu/src/network/linux.cpp", 77);
  const std::vector<Field> fields{{"option", "TCP_NODELAY"}, {"errno", 22}};
  const Event event{site, fields, &spans.traffic};
  // Spans appear innermost first, traffic before connection, and the block ends with an empty
  // line.
  EXPECT_EQ(strip_ansi(render_pretty(event, kTime)),
            "  2023-11-14T22:13:20.123456Z  WARN korvu::network::linux: failed to set socket "
            "option, option: TCP_NODELAY, errno: 22\n"
            "    at korvu/src/network/linux.cpp:77\n"
            "    in traffic\n"
            "    in connection with connection_id: KRVU-1, peer_addr: 127.0.0.1:50000, "
            "player_name: Steve, protocol: 765\n"
            "\n");
}

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  // Keys are listed in document order, which ordered_json keeps from parsing.
  for (const auto& item : j.items()) keys.push_back(item.key());
  return keys;
}

TEST_F(LayoutTest, JsonConsoleLineHasTimestampLevelAndFlattenedFieldsOnly) {
  const Spans spans;
  const Callsite site(Level::Info, "korvu::inbound", "[CONNECT] accepted", "korvu/src/x.cpp", 1);
  const std::vector<Field> fields{
      {"peer_addr", "127.0.0.1:50000"}, {"count", 3}, {"ratio", 0.25}, {"ok", false},
      {"bad_utf8", "a\xff" "b"}};
  const Event event{site, fields, &spans.traffic};
  const std::string line = render_json(event, kTime);
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  const Json j = Json::parse(line);
  // Even inside spans the console JSON has only the head and the event's fields: no target,
  // location or span keys.
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"timestamp", "level", "message", "peer_addr",
                                                  "count", "ratio", "ok", "bad_utf8"}));
  EXPECT_EQ(j["timestamp"], "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["message"], "[CONNECT] accepted");
  EXPECT_TRUE(j["count"].is_number_integer());
  EXPECT_TRUE(j["ratio"].is_number_float());
  EXPECT_TRUE(j["ok"].is_boolean());
  // The invalid byte comes back as U+FFFD from the dump's replace handler, and the line still
  // parses.
  EXPECT_EQ(j["bad_utf8"], "a\uFFFDb");
}

TEST_F(LayoutTest, FileLineKeepsKeyOrderTypesAndSpans) {
  const Spans spans;
  const Callsite site(Level::Debug, "korvu::relay", "[CONNECT/RELAY] done",
                      "korvu/src/relay/mod.cpp", 310);
  const std::vector<Field> fields{{"upload_bytes", std::uint64_t{1024}}, {"engine", "async"},
                                  {"clean", true}};
  const Event event{site, fields, &spans.traffic};
  const Json j = Json::parse(render_file_line(event, kTime));
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"timestamp", "level", "message", "upload_bytes",
                                                  "engine", "clean", "target", "filename",
                                                  "line_number", "span", "spans"}));
  EXPECT_EQ(j["level"], "DEBUG");
  EXPECT_TRUE(j["upload_bytes"].is_number_unsigned());
  EXPECT_TRUE(j["clean"].is_boolean());
  EXPECT_EQ(j["target"], "korvu::relay");
  EXPECT_EQ(j["filename"], "korvu/src/relay/mod.cpp");
  EXPECT_EQ(j["line_number"], 310);
  // "span" holds the innermost span alone; "spans" lists outermost first, each span with its
  // fields followed by name.
  EXPECT_EQ(j["span"].dump(), R"({"name":"traffic"})");
  EXPECT_EQ(j["spans"].dump(),
            R"([{"connection_id":"KRVU-1","peer_addr":"127.0.0.1:50000","player_name":"Steve",)"
            R"("protocol":765,"name":"connection"},{"name":"traffic"}])");

  const Event outside{site, fields, nullptr};
  // Outside any span the "span" and "spans" keys are omitted.
  EXPECT_EQ(keys_of(Json::parse(render_file_line(outside, kTime))),
            (std::vector<std::string>{"timestamp", "level", "message", "upload_bytes", "engine",
                                      "clean", "target", "filename", "line_number"}));
}

TEST(FloatText, ShortestRoundTripWithAWholeValueKeepingItsPointZero) {
  struct Case {
    double value;
    const char* text;
  };
  // The boundaries of the fixed range are covered: 0.0001 is still fixed and 8e-05 scientific,
  // 1e15 is fixed with ".0" and 1e16 scientific, and 5e-324 is the smallest positive subnormal
  // double.
  const Case cases[] = {
      {16.0, "16.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {2.5, "2.5"}, {-3.0, "-3.0"},
      {0.1, "0.1"}, {1.0 / 3.0, "0.3333333333333333"}, {0.0001, "0.0001"},
      {8e-05, "8e-5"}, {1.25e-7, "1.25e-7"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"}, {1.5e300, "1.5e300"}, {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.value), c.text);
}

TEST_F(LayoutTest, FloatFieldsInEveryLayout) {
  const Callsite site(Level::Info, "vardel_korvu::proxy::traffic::background", "[TRAFFIC] report", "src/t.cpp", 1);
  const std::vector<Field> fields{{"upload_mbps", 16.0}, {"download_mbps", 0.0}, {"tiny", 8e-05}};
  const Event event{site, fields, nullptr};
  EXPECT_NE(strip_ansi(render_compact(event, kTime, "%H:%M:%S")).find("upload_mbps=16.0 download_mbps=0.0 tiny=8e-5\n"),
            std::string::npos);
  EXPECT_NE(strip_ansi(render_pretty(event, kTime)).find("upload_mbps: 16.0, download_mbps: 0.0, tiny: 8e-5\n"),
            std::string::npos);
  const std::string file = render_file_line(event, kTime);
  // The file line writes floats as JSON numbers in nlohmann's own form, so 8e-05 keeps its
  // zero-padded exponent, unlike float_text.
  EXPECT_NE(file.find(R"("upload_mbps":16.0,"download_mbps":0.0,"tiny":8e-05,)"), std::string::npos) << file;
}

TEST(Rfc3339, WritesUtcWithMicroseconds) {
  EXPECT_EQ(rfc3339_utc(kTime), "2023-11-14T22:13:20.123456Z");
  // The epoch gives all-zero fields; the next case is a leap day with 7 µs, padded to six digits.
  EXPECT_EQ(rfc3339_utc(TimePoint{}), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(rfc3339_utc(TimePoint{std::chrono::microseconds(951'782'400'000'007)}),
            "2000-02-29T00:00:00.000007Z");
}

}  // namespace
}  // namespace vardel_korvu::logging
