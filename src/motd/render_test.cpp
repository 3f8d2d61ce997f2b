/*
 * Tests how a local status is made: `build_status_context` turns MOTD settings into placeholder
 * values, `render_template` substitutes them into the template, and `patch_status_json` rewrites
 * the version and favicon. `legacy_reply_text` then flattens a status into the plain text of a
 * legacy reply. The template cases pin down substitution order and when the template is returned
 * without copying. The patch cases show which inputs are sent back byte for byte and which are
 * re-serialised.
 */
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvu/config.hpp"
#include "motd/context.hpp"
#include "motd/status_json.hpp"

namespace vardel_korvu::motd {
namespace {

using korvu::config::FaviconMode;
using korvu::config::PingMode;
using korvu::config::RelayMode;
using korvu::config::StatusProtocol;
using nlohmann::json;

// `render_template` may return a view into either `tmpl` or `buffer`, so the result is copied
// before `buffer` goes out of scope.
std::string render(std::string_view tmpl, const StatusContext& context) {
  std::string buffer;
  return std::string(render_template(tmpl, context, buffer));
}

// Without their own addresses, the ping and favicon targets fall back to `upstream_addr`. A
// negative online count keeps its sign, and IoUring is named "io_uring".
TEST(StatusContext, FallsBackToUpstreamAddressAndKeepsSign) {
  korvu::config::MotdConfig motd;
  motd.upstream_addr = "up:1";
  motd.ping_mode = PingMode::ZeroMs;
  motd.favicon.mode = FaviconMode::Remove;
  StatusContext context = build_status_context(motd, RelayMode::IoUring, -2);
  EXPECT_EQ(context.online_player, "-2");
  EXPECT_EQ(context.motd_target_addr, "up:1");
  EXPECT_EQ(context.ping_target_addr, "up:1");
  EXPECT_EQ(context.favicon_target_addr, "up:1");
  EXPECT_EQ(context.relay_mode, "io_uring");
  EXPECT_EQ(context.ping_mode, "0ms");
  EXPECT_EQ(context.favicon_mode, "remove");

  motd.ping_target_addr = "ping:2";
  motd.favicon.target_addr = "icon:3";
  // Set addresses override the fallback; StandardCopy is named "async".
  context = build_status_context(motd, RelayMode::StandardCopy, 0);
  EXPECT_EQ(context.ping_target_addr, "ping:2");
  EXPECT_EQ(context.favicon_target_addr, "icon:3");
  EXPECT_EQ(context.relay_mode, "async");
}

TEST(RenderTemplate, DefaultTemplateShowsModeAndPingAndOnlineCount) {
  korvu::config::MotdConfig motd;
  motd.ping_mode = PingMode::ZeroMs;
  const StatusContext context = build_status_context(motd, RelayMode::LinuxSplice, 3);
  // With StatusProtocol::Client the version's protocol becomes the client's 765; favicon mode Json
  // leaves the template's favicon as it is.
  const std::string patched = patch_status_json(render(motd.local_json, context), StatusProtocol::Client, 765,
                                                FaviconMode::Json, std::nullopt, std::nullopt);
  const json status = json::parse(patched);
  EXPECT_EQ(status["players"]["online"], 3);
  EXPECT_EQ(status["players"]["sample"][0]["name"], "\u00a77mode \u00a78> \u00a7fsplice");
  EXPECT_EQ(status["players"]["sample"][1]["name"], "\u00a77ping \u00a78> \u00a7b0ms");
  const std::string description = status["description"]["text"];
  EXPECT_NE(description.find("\u00a77online \u00a7f3 "), std::string::npos) << description;
  EXPECT_NE(description.find("\u00a7b0ms"), std::string::npos) << description;
  EXPECT_EQ(status["version"]["protocol"], 765);
  // No "{relay_mode" placeholder is left in the output.
  EXPECT_EQ(patched.find('{' + std::string("relay_mode")), std::string::npos);
}

TEST(RenderTemplate, ReturnsTheTemplateItselfWhenNothingIsReplaced) {
  const StatusContext context = build_status_context({}, RelayMode::StandardCopy, 1);
  // One template has no braces and one has only an unknown placeholder; in both nothing is
  // replaced.
  for (std::string_view tmpl : {std::string_view(R"("no braces at all")"), std::string_view(R"({"a":"{unknown}"})")}) {
    std::string buffer;
    const std::string_view out = render_template(tmpl, context, buffer);
    // Pointer equality shows the template's own bytes are returned, and the buffer stays empty.
    EXPECT_EQ(out.data(), tmpl.data()) << tmpl;
    EXPECT_TRUE(buffer.empty());
  }
}

TEST(RenderTemplate, ReplacesInTableOrderOnThePreviousResult) {
  StatusContext context;
  // Values that themselves hold placeholders show the order. Each table entry is replaced over the
  // previous entry's result, and earlier entries are not revisited. For example, `{online_player}`
  // goes first, giving "{upstream_addr} {upstream_addr}", and the later `{upstream_addr}` pass
  // rewrites both. Case two shows `{favicon_mode}` comes before `{relay_mode}` in the table.
  context.online_player = "{upstream_addr}";
  context.relay_mode = "{favicon_mode}";
  context.upstream_addr = "{online_player}";
  context.favicon_mode = "json";
  struct Case {
    std::string_view tmpl;
    std::string_view expected;
  } cases[] = {
      // A value holding a placeholder found later in the template is replaced too.
      {"{online_player} {upstream_addr}", "{online_player} {online_player}"},
      // A placeholder that occurs only inside an inserted value stays.
      {"{relay_mode}", "{favicon_mode}"},
      // Every occurrence is replaced; other brace sequences stay.
      {"{upstream_addr}|{upstream_addr}|{x}|{", "{online_player}|{online_player}|{x}|{"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.tmpl, context), c.expected) << c.tmpl;
}

// Eight threads each render 200 times with the same template and context. The counter is atomic
// because several threads increment it; any output differing from the single-threaded one counts
// as a mismatch.
TEST(RenderTemplate, ManyThreadsAtOnceGetTheSameAnswer) {
  korvu::config::MotdConfig motd;
  const StatusContext context = build_status_context(motd, RelayMode::LinuxSplice, 7);
  const std::string expected = render(motd.local_json, context);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (render(motd.local_json, context) != expected) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

struct PatchCase {
  const char* name;
  std::string_view input;
  StatusProtocol protocol;
  std::int32_t client_protocol;
  FaviconMode favicon_mode;
  std::optional<std::string_view> favicon_uri;
  std::optional<std::string_view> upstream;
  std::string_view expected;
};

TEST(PatchStatusJson, Cases) {
  // An array nested 200 levels deep, expected back unchanged.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const PatchCase cases[] = {
      {"plain text is sent unchanged", "hello {world", StatusProtocol::Client, 765, FaviconMode::Remove, {}, {},
       "hello {world"},
      {"trailing garbage is unparsable", R"({"a":1} x)", StatusProtocol::Client, 765, FaviconMode::Json, {}, {},
       R"({"a":1} x)"},
      {"byte-order mark is unparsable", "\xEF\xBB\xBF{\"a\":1}", StatusProtocol::Client, 765, FaviconMode::Json, {},
       {}, "\xEF\xBB\xBF{\"a\":1}"},
      {"deep nesting is sent unchanged", deep, StatusProtocol::Client, 765, FaviconMode::Json, {}, {}, deep},
      {"compact, sorted, blanks around allowed", " {\"b\": 1, \"a\": {\"d\": 2, \"c\": [1, 2]}}\r\n\t",
       StatusProtocol::Client, 765, FaviconMode::Json, {}, {}, R"({"a":{"c":[1,2],"d":2},"b":1})"},
      {"negative_one", R"({"version":{"protocol":765,"name":"x"}})", StatusProtocol::NegativeOne, 765,
       FaviconMode::Json, {}, {}, R"({"version":{"name":"x","protocol":-1}})"},
      {"client 765", R"({"version":{"protocol":-1}})", StatusProtocol::Client, 765, FaviconMode::Json, {}, {},
       R"({"version":{"protocol":765}})"},
      {"negative client stays negative", R"({"version":{}})", StatusProtocol::Client, -7, FaviconMode::Json, {}, {},
       R"({"version":{"protocol":-7}})"},
      {"no version member", R"({"a":1})", StatusProtocol::NegativeOne, 765, FaviconMode::Json, {}, {}, R"({"a":1})"},
      {"version that is not an object", R"({"version":"1.20"})", StatusProtocol::NegativeOne, 765, FaviconMode::Json,
       {}, {}, R"({"version":"1.20"})"},
      {"json keeps the favicon", R"({"favicon":"data:x"})", StatusProtocol::Client, 1, FaviconMode::Json, {}, {},
       R"({"favicon":"data:x"})"},
      {"remove deletes it", R"({"favicon":"data:x","z":0})", StatusProtocol::Client, 1, FaviconMode::Remove, {}, {},
       R"({"z":0})"},
      {"path sets the data uri", R"({"favicon":"data:x"})", StatusProtocol::Client, 1, FaviconMode::Path,
       "data:image/png;base64,AQID", {}, R"({"favicon":"data:image/png;base64,AQID"})"},
      {"passthrough copies any type", R"({"favicon":"local"})", StatusProtocol::Client, 1, FaviconMode::Passthrough,
       {}, R"({"favicon":{"odd":true}})", R"({"favicon":{"odd":true}})"},
      {"passthrough without upstream favicon", R"({"favicon":"local"})", StatusProtocol::Client, 1,
       FaviconMode::Passthrough, {}, R"({"description":"x"})", R"({"favicon":"local"})"},
      {"passthrough with unparsable upstream", R"({"favicon":"local"})", StatusProtocol::Client, 1,
       FaviconMode::Passthrough, {}, "not json", R"({"favicon":"local"})"},
      {"passthrough without upstream", R"({"favicon":"local"})", StatusProtocol::Client, 1, FaviconMode::Passthrough,
       {}, {}, R"({"favicon":"local"})"},
      {"root that is not an object", R"(["x", {"version":{}}])", StatusProtocol::NegativeOne, 1, FaviconMode::Remove,
       {}, {}, R"(["x",{"version":{}}])"},
      {"non-ascii written as utf-8", R"({"t":"\u00a7b"})", StatusProtocol::Client, 1, FaviconMode::Json, {}, {},
       "{\"t\":\"\xC2\xA7" "b\"}"},
  };
  for (const PatchCase& c : cases) {
    EXPECT_EQ(patch_status_json(c.input, c.protocol, c.client_protocol, c.favicon_mode, c.favicon_uri, c.upstream),
              c.expected)
        << c.name;
  }
}

// Flattening appends `text`, then `extra` in order and recursively; strings inside arrays count,
// while numbers and null add nothing. A description that is a number gives "". With no
// description, non-JSON input or a non-object root, the input is returned whole.
TEST(LegacyReplyText, FlattensTheDescription) {
  struct Case {
    std::string_view json;
    std::string_view expected;
  } cases[] = {
      {R"({"description":{"text":"A","extra":[{"text":"B","extra":["C"]},"D",5,null,{"extra":"E"}]}})", "ABCDE"},
      {R"({"description":"\u00a7bplain"})", "\xC2\xA7" "bplain"},
      {R"({"description":["x",["y"],{"text":1,"extra":["z"]}]})", "xyz"},
      {R"({"description":7})", ""},
      {R"({"version":{"protocol":1}})", R"({"version":{"protocol":1}})"},
      {"not json at all", "not json at all"},
      {R"(["description"])", R"(["description"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(legacy_reply_text(c.json), c.expected) << c.json;
}

}  // namespace
}  // namespace vardel_korvu::motd
