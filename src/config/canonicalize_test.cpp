/*
 * Checks canonicalize by installing a log subscriber that records every event, with the filter
 * opened to trace so nothing is dropped before capture. Each test then inspects the configuration
 * and the captured events. The http case must produce exactly one warning with a fixed target,
 * message and fields; the other cases must produce none.
 */
#include "config/canonicalize.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/log.hpp"

namespace vardel_korvu::config {
namespace {

namespace kc = korvu::config;
namespace klog = korvu::log;

struct Captured {
  klog::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Each event is copied into owned strings before the lock is taken. events() returns a copy of the
// list, so the tests inspect a snapshot.
class CapturingSubscriber : public klog::Subscriber {
 public:
  void on_event(const klog::Event& event) override {
    Captured c{event.callsite.level(), std::string(event.callsite.target()),
               std::string(event.callsite.message()), {}};
    for (const klog::Field& f : event.fields) c.fields.emplace_back(f.name, f.value.str());
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(c));
  }
  std::vector<Captured> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<Captured> events_;
};

class CanonicalizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    klog::set_filter(klog::Filter({{"", klog::Level::Trace}}));
    klog::set_subscriber(subscriber_);
  }
  // Clearing the subscriber and resetting the filter keeps this capture from outliving the test
  // and affecting others that share the global logger.
  void TearDown() override {
    klog::set_subscriber(nullptr);
    klog::set_filter(klog::Filter());
  }

  std::shared_ptr<CapturingSubscriber> subscriber_ = std::make_shared<CapturingSubscriber>();
};

TEST_F(CanonicalizeTest, HttpWithoutEntryNodeKeyWarnsOnceAndSetsDefault) {
  kc::VardelKorvuConfig config;
  config.api.mode = kc::ApiMode::Http;
  config.api.base_url = "http://127.0.0.1:1/";
  canonicalize(config);

  EXPECT_EQ(config.api.entry_node_key, std::optional<std::string>("default"));
  const auto events = subscriber_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, klog::Level::Warn);
  EXPECT_EQ(events[0].target, "vardel_korvu::config::canonicalize");
  EXPECT_EQ(events[0].message, "config option suppressed");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"option", "api.entry_node_key"}, {"reason", "ENTRY_NODE_KEY should be specific when API_MODE is HTTP"}};
  EXPECT_EQ(events[0].fields, fields);

  // A second pass finds the key set and stays quiet.
  canonicalize(config);
  EXPECT_EQ(subscriber_->events().size(), 1u);
}

// A key that is present but empty counts as set, and the default configuration is not in http
// mode. Neither configuration should be changed or logged.
TEST_F(CanonicalizeTest, LeavesOtherConfigurationsAlone) {
  kc::VardelKorvuConfig empty_key;
  empty_key.api.mode = kc::ApiMode::Http;
  empty_key.api.entry_node_key = "";
  kc::VardelKorvuConfig mock;
  for (kc::VardelKorvuConfig* config : {&empty_key, &mock}) {
    const kc::VardelKorvuConfig before = *config;
    canonicalize(*config);
    EXPECT_EQ(*config, before);
  }
  EXPECT_TRUE(subscriber_->events().empty());
}

}  // namespace
}  // namespace vardel_korvu::config
