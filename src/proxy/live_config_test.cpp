/*
 * Tests that LiveConfig hands out whole snapshots. A snapshot held across a store keeps its old
 * values. Three reader threads racing 2000 stores only ever see an address and a backlog taken
 * from the same configuration.
 */
#include "korvu/live_config.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

korvu::config::VardelKorvuConfig config_with_backlog(std::uint32_t backlog) {
  korvu::config::VardelKorvuConfig c;
  c.network.socket.listen_backlog = backlog;
  // The address carries the backlog as its port, so a reader can check that both fields came from
  // one store.
  c.network.socket.listen_addr = "127.0.0.1:" + std::to_string(backlog);
  return c;
}

TEST(LiveConfig, HeldSnapshotOutlivesAReplacement) {
  korvu::LiveConfig live(config_with_backlog(1));
  korvu::ConfigSnapshot held = live.load();
  live.store(config_with_backlog(2));
  EXPECT_EQ(held->network.socket.listen_backlog, 1u);
  EXPECT_EQ(live.load()->network.socket.listen_backlog, 2u);
}

TEST(LiveConfig, ConcurrentReadersNeverSeeAMixedSnapshot) {
  korvu::LiveConfig live(config_with_backlog(0));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto snapshot = live.load();
        const auto& s = snapshot->network.socket;
        if (s.listen_addr != "127.0.0.1:" + std::to_string(s.listen_backlog)) ++torn;
      }
    });
  }
  for (std::uint32_t i = 1; i <= 2000; ++i) live.store(config_with_backlog(i));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
