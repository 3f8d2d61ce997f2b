/*
 * Tests the logging core: strict and lenient parsing of filter directive text, matching a level
 * and target against a filter, call-site macros that skip disabled events without evaluating their
 * arguments, subscriber installation, spans, and the kind a field value takes from its argument.
 * RecordingSubscriber turns each event into a text line of its message followed by its field
 * names. LogCoreTest installs that recorder before each fixture test and clears both subscriber
 * and filter afterwards, because filter and subscriber are process-wide and would otherwise leak
 * into the next test. Tests set a filter with use_filter, emit through the KLOG macros, then
 * compare the recorded lines.
 */
#include "korvu/log.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using korvu::log::Directive;
using korvu::log::Filter;
using korvu::log::Level;

// Records the message and the fields (as text) of every event it receives.
class RecordingSubscriber : public korvu::log::Subscriber {
 public:
  // Only field names are appended, never their values, so expected lines check which fields an
  // event carried, not what they held.
  void on_event(const korvu::log::Event& event) override {
    std::string line(event.message());
    for (const auto& f : event.fields) {
      line += ' ';
      line += f.name;
    }
    // Emitter threads in the concurrency test call this at the same time, so only the append is
    // guarded; building the line touches no shared state.
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy taken under the lock, so a test can inspect the lines while emitters may still
  // be running.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Mutable so that the const lines() can still lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Installs a recording subscriber and restores "no subscriber, nothing enabled".
class LogCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { korvu::log::set_subscriber(recorder_); }
  // A default Filter has max_level 0, so after teardown no level is enabled and no subscriber
  // receives anything.
  void TearDown() override {
    korvu::log::set_subscriber(nullptr);
    korvu::log::set_filter(Filter());
  }
  // A parse failure reports the error's full text; on success the parsed filter is moved out and
  // installed globally.
  static void use_filter(std::string_view text) {
    auto f = Filter::parse(text);
    ASSERT_TRUE(f.ok()) << f.error().full();
    korvu::log::set_filter(std::move(f).value());
  }
  std::shared_ptr<RecordingSubscriber> recorder_ = std::make_shared<RecordingSubscriber>();
};

// Levels are case-insensitive and may be numbers, with 0 meaning off and 4 meaning debug; off is
// stored as an empty level, a bare target means trace, an empty target is the default, and blanks
// around commas or empty directives are dropped.
TEST(LogFilterParse, AcceptsLevelsTargetsAndBareTargets) {
  struct Case {
    std::string_view text;
    std::vector<Directive> expected;
  };
  const Case cases[] = {
      {"info", {{"", Level::Info}}},
      {"INFO", {{"", Level::Info}}},
      {"Trace", {{"", Level::Trace}}},
      {"off", {{"", std::nullopt}}},
      {"OFF", {{"", std::nullopt}}},
      {"0", {{"", std::nullopt}}},
      {"4", {{"", Level::Debug}}},
      {"korvu::relay=trace", {{"korvu::relay", Level::Trace}}},
      {"korvu::relay=WARN", {{"korvu::relay", Level::Warn}}},
      {"korvu::relay=off", {{"korvu::relay", std::nullopt}}},
      {"korvu::relay", {{"korvu::relay", Level::Trace}}},
      {"info,korvu::relay=trace", {{"", Level::Info}, {"korvu::relay", Level::Trace}}},
      {" info , korvu::inbound = debug ,", {{"", Level::Info}, {"korvu::inbound", Level::Debug}}},
      {"", {}},
      {",,", {}},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.text);
    ASSERT_TRUE(f.ok()) << c.text << ": " << f.error().full();
    EXPECT_EQ(f->directives(), c.expected) << c.text;
  }
}

// The last case shows that only the first `=` splits a directive, so everything after it is read
// as the level.
TEST(LogFilterParse, RejectsMalformedDirectivesWithAMessage) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"korvu::relay=loud", "unknown level `loud` (expected off, error, warn, info, debug or trace)"},
      {"info,korvu::relay=6", "unknown level `6` (expected off, error, warn, info, debug or trace)"},
      {"=info", "missing target before `=`"},
      {"korvu::relay=", "missing level after `=`"},
      {"korvu relay", "invalid target `korvu relay`"},
      {"korvu[connection]=debug", "span and field filters are not supported"},
      {"korvu=debug=trace", "unknown level `debug=trace` (expected off, error, warn, info, debug or trace)"},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.text);
    ASSERT_FALSE(f.ok()) << c.text;
    EXPECT_EQ(f.error().message(), c.message) << c.text;
  }
}

// Each rejected directive reaches the callback trimmed of surrounding blanks along with its
// message, while the valid ones are kept in their original order.
TEST(LogFilterParse, LenientParseSkipsAndReportsEachBadDirective) {
  std::vector<std::pair<std::string, std::string>> bad;
  const Filter f = Filter::parse_lenient(
      "info, korvu::relay=loud ,korvu::inbound=debug,a b",
      [&](std::string_view directive, std::string_view message) {
        bad.emplace_back(directive, message);
      });
  EXPECT_EQ(f.directives(), (std::vector<Directive>{{"", Level::Info}, {"korvu::inbound", Level::Debug}}));
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0].first, "korvu::relay=loud");
  EXPECT_EQ(bad[0].second, "unknown level `loud` (expected off, error, warn, info, debug or trace)");
  EXPECT_EQ(bad[1].first, "a b");
}

// The text is canonical rather than identical to the input: the default directive prints as a bare
// level, and a bare target prints with an explicit =trace.
TEST(LogFilterParse, DirectivesRoundTripThroughTheirText) {
  const auto f = Filter::parse("warn,korvu::relay,korvu::inbound=off,vardel_korvu::proxy=debug");
  ASSERT_TRUE(f.ok());
  std::string text;
  for (const auto& d : f->directives()) text += (text.empty() ? "" : ",") + korvu::log::to_string(d);
  EXPECT_EQ(text, "warn,korvu::relay=trace,korvu::inbound=off,vardel_korvu::proxy=debug");
}

// The longest target that matches on a `::` boundary wins regardless of order, so korvu::relayx
// does not match korvu::relay. Among directives with the same target the later one wins:
// "debug,error" disables Warn. Without a default directive, unmatched targets are disabled.
TEST(LogFilterMatch, MostSpecificTargetWinsOnPathBoundaries) {
  struct Case {
    std::string_view filter;
    Level level;
    std::string_view target;
    bool enabled;
  };
  const Case cases[] = {
      {"info,korvu::relay=trace", Level::Info, "vardel_korvu::proxy", true},
      {"info,korvu::relay=trace", Level::Debug, "vardel_korvu::proxy", false},
      {"info,korvu::relay=trace", Level::Trace, "korvu::relay", true},
      {"info,korvu::relay=trace", Level::Trace, "korvu::relay::linux::imp", true},
      {"info,korvu::relay=trace", Level::Trace, "korvu::relayx", false},
      {"info,korvu::relay=trace", Level::Trace, "korvu", false},
      {"korvu=off,korvu::relay=debug", Level::Debug, "korvu::relay", true},
      {"korvu::relay=debug,korvu=off", Level::Debug, "korvu::relay::linux::imp", true},
      {"korvu=off,korvu::relay=debug", Level::Trace, "korvu::relay", false},
      {"korvu=off,korvu::relay=debug", Level::Error, "korvu::inbound", false},
      {"korvu=off,korvu::relay=debug", Level::Error, "vardel_korvu::proxy", false},
      {"trace,korvu::network=error", Level::Warn, "korvu::network::linux", false},
      {"korvu::relay", Level::Trace, "korvu::relay", true},
      {"korvu::relay", Level::Error, "korvu::inbound", false},
      {"korvu=debug,korvu=warn", Level::Info, "korvu::inbound", false},
      {"debug,error", Level::Warn, "korvu::inbound", false},
      {"off", Level::Error, "korvu::inbound", false},
      {"", Level::Error, "korvu::inbound", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f.ok()) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled)
        << c.filter << " " << korvu::log::level_name(c.level) << " " << c.target;
  }
}

// Uses the numbering 0 off through 5 trace; "warn,korvu=off" gives 2, because an off directive
// enables nothing.
TEST(LogFilterMatch, MaxLevelIsTheMostVerboseEnabledLevel) {
  EXPECT_EQ(Filter::parse("info,korvu::relay=trace")->max_level(), 5);
  EXPECT_EQ(Filter::parse("warn,korvu=off")->max_level(), 2);
  EXPECT_EQ(Filter::parse("off")->max_level(), 0);
  EXPECT_EQ(Filter().max_level(), 0);
}

// Tracing the expected lines: "info" emits only info inbound; the second filter emits all three;
// "korvu::inbound=off" has no default, so nothing is emitted; the last "info" emits info inbound
// again. Call sites therefore follow each filter replacement.
TEST_F(LogCoreTest, CallSitesFollowFilterReplacement) {
  auto emit_all = [] {
    KLOG_INFO("korvu::inbound", "info inbound");
    KLOG_DEBUG("korvu::inbound", "debug inbound");
    KLOG_TRACE("korvu::relay::linux::imp", "trace relay");
  };
  use_filter("info");
  emit_all();
  use_filter("debug,korvu::relay=trace");
  emit_all();
  use_filter("korvu::inbound=off");
  emit_all();
  use_filter("info");
  emit_all();
  EXPECT_EQ(recorder_->lines(),
            (std::vector<std::string>{"info inbound", "info inbound", "debug inbound",
                                      "trace relay", "info inbound"}));
}

// Field expressions, and the message of a _DYN macro, are evaluated only once the level is
// enabled; the enabled WARN_DYN evaluates its message exactly once.
TEST_F(LogCoreTest, DisabledEventDoesNotEvaluateItsFields) {
  use_filter("info");
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return std::string("value");
  };
  KLOG_DEBUG("korvu::relay", "disabled", {"value", expensive()});
  KLOG_TRACE("korvu::relay", "disabled", {"value", expensive()});
  EXPECT_EQ(evaluated, 0);
  KLOG_INFO("korvu::relay", "enabled", {"value", expensive()});
  EXPECT_EQ(evaluated, 1);
  KLOG_DEBUG_DYN("korvu::relay", "disabled " + expensive());
  EXPECT_EQ(evaluated, 1);
  KLOG_WARN_DYN("korvu::relay", "reload failed: " + expensive(), {"n", 2});
  EXPECT_EQ(evaluated, 2);
  EXPECT_EQ(recorder_->lines(),
            (std::vector<std::string>{"enabled value", "reload failed: value n"}));
}

// An enabled event that arrives while no subscriber is installed is lost, not held for a
// subscriber installed later.
TEST_F(LogCoreTest, EventsWithoutSubscriberAreDropped) {
  use_filter("trace");
  korvu::log::set_subscriber(nullptr);
  KLOG_ERROR("korvu::relay", "nobody listens");
  korvu::log::set_subscriber(recorder_);
  KLOG_ERROR("korvu::relay", "heard");
  EXPECT_EQ(recorder_->lines(), std::vector<std::string>{"heard"});
}

// Emitters on several threads while the filter flips: after the last replacement
// every call site answers for the filter now in force, and no emitter trips.
TEST_F(LogCoreTest, FilterReplacementIsSafeWithConcurrentEmitters) {
  // Emitters start under "off", so they run but record nothing until the filter begins flipping.
  use_filter("off");
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t) {
    emitters.emplace_back([&] {
      while (!stop.load()) {
        KLOG_DEBUG("korvu::relay", "debug relay", {"n", 1});
        KLOG_INFO("korvu::inbound", "info inbound");
        rounds.fetch_add(1);
      }
    });
  }
  // The filter alternates 200 times between a filter that enables debug on both targets and one
  // that enables debug only on korvu::relay.
  for (int i = 0; i < 200; ++i) use_filter(i % 2 == 0 ? "debug" : "warn,korvu::relay=trace");
  use_filter("off");
  // Let every emitter pass at least one round under the final filter.
  const int seen = rounds.load();
  // The deadline bounds the wait, so a stalled emitter makes the test fail instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rounds.load() < seen + 8 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  stop.store(true);
  for (auto& t : emitters) t.join();

  // The number of lines recorded during the flips varies, so only growth from this baseline is
  // checked: under "info" the debug event is disabled and exactly one line is added.
  const std::size_t before = recorder_->lines().size();
  use_filter("info");
  KLOG_DEBUG("korvu::relay", "debug relay");
  KLOG_INFO("korvu::inbound", "info inbound");
  const auto lines = recorder_->lines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(), "info inbound");
}

// Declared fields keep their declaration order and are omitted until they have a value, so
// player_uuid never appears. An undeclared name such as extra is appended after them, and a copied
// span shares the recorded values, so the copy's peer_addr shows through span.
TEST(LogSpan, RecordsFieldsAfterCreationInDeclarationOrder) {
  using korvu::log::FieldValue;
  const auto span = korvu::log::Span::create(
      "connection", {{"connection_id", FieldValue()}, {"peer_addr", "127.0.0.1:5000"},
                     {"player_name", FieldValue()}, {"player_uuid", FieldValue()}});
  span.record("player_name", "Steve");
  span.record("connection_id", "KRVU-1");
  span.record("extra", std::uint64_t{7});
  const auto copy = span;  // shares the recorded state
  copy.record("peer_addr", "127.0.0.1:5001");

  std::vector<std::string> names;
  std::vector<std::string> values;
  span.for_each_field([&](const korvu::log::OwnedField& f) {
    names.push_back(f.name);
    // Only string and unsigned values are recorded here, so these two members cover every field.
    values.push_back(f.kind == FieldValue::Kind::Str ? f.s : std::to_string(f.u));
  });
  EXPECT_EQ(names, (std::vector<std::string>{"connection_id", "peer_addr", "player_name", "extra"}));
  EXPECT_EQ(values, (std::vector<std::string>{"KRVU-1", "127.0.0.1:5001", "Steve", "7"}));
  EXPECT_EQ(span.name(), "connection");
}

// The child holds its parent, so the parent remains reachable after its own Span object has left
// scope. An empty parent span yields no parent at all.
TEST(LogSpan, KeepsItsParentAlive) {
  korvu::log::Span child;
  {
    const auto parent = korvu::log::Span::create("connection", {{"connection_id", "a"}});
    child = korvu::log::Span::create("traffic", {}, &parent);
  }
  ASSERT_NE(child.parent(), nullptr);
  EXPECT_EQ(child.parent()->name(), "connection");
  EXPECT_EQ(child.parent()->parent(), nullptr);
  const korvu::log::Span none;
  EXPECT_FALSE(none);
  EXPECT_EQ(korvu::log::Span::create("root", {}, &none).parent(), nullptr);
}

// A span exists only when its level is enabled for its target when it is created; the
// answer is kept when the filter changes later.
TEST_F(LogCoreTest, SpanIsCreatedOnlyWhenItsLevelIsEnabled) {
  // An Info span on korvu::session exists only where Info is enabled for that target:
  // "trace,korvu::session=warn" suppresses it, because the more specific target wins.
  struct Case {
    std::string_view filter;
    bool exists;
  };
  const Case cases[] = {
      {"warn", false},
      {"info", true},
      {"warn,korvu::session=info", true},
      {"trace,korvu::session=warn", false},
      {"off", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    use_filter(c.filter);
    const korvu::log::Span span =
        KLOG_SPAN(Level::Info, "korvu::session", "connection", {"connection_id", "KRVU-1"});
    EXPECT_EQ(static_cast<bool>(span), c.exists);
    // A span that was not created reports an empty name.
    EXPECT_EQ(span.name(), c.exists ? "connection" : "");
    // Switching to the opposite filter afterwards shows that a span's existence is fixed when it
    // is created.
    use_filter(c.exists ? "off" : "trace");
    EXPECT_EQ(static_cast<bool>(span), c.exists);
  }
}

// Signed integers map to I64 and unsigned integers of any width, std::uint16_t included, map to
// U64; a literal and a std::string both map to Str.
TEST(LogFieldValue, KeepsTheTypeOfTheArgument) {
  using Kind = korvu::log::FieldValue::Kind;
  EXPECT_EQ(korvu::log::FieldValue(true).kind(), Kind::Bool);
  EXPECT_EQ(korvu::log::FieldValue(-3).kind(), Kind::I64);
  EXPECT_EQ(korvu::log::FieldValue(std::size_t{3}).kind(), Kind::U64);
  EXPECT_EQ(korvu::log::FieldValue(std::uint16_t{3}).kind(), Kind::U64);
  EXPECT_EQ(korvu::log::FieldValue(1.5).kind(), Kind::F64);
  EXPECT_EQ(korvu::log::FieldValue("x").kind(), Kind::Str);
  EXPECT_EQ(korvu::log::FieldValue(std::string("x")).kind(), Kind::Str);
}

}  // namespace
