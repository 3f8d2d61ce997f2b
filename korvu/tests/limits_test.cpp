#include "korvu/inbound/limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

// Settings are written as designated initializers naming only the limits a test sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace korvu::inbound {
namespace {

using namespace std::chrono_literals;
using minecraft::IpAddress;
using Clock = ConnectionLimits::Clock;

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// A clock the test moves by hand.
struct ManualClock {
  Clock::time_point now{std::chrono::hours(1)};
  std::function<Clock::time_point()> fn() {
    return [this] { return now; };
  }
};

AdmissionTicket admit(ConnectionLimits& limits, const char* peer) {
  auto ticket = limits.try_admit(ip(peer));
  EXPECT_TRUE(ticket.ok()) << peer << ": " << to_string(ticket.error());
  return ticket.ok() ? std::move(*ticket) : AdmissionTicket();
}

void expect_refused(ConnectionLimits& limits, const char* peer, RejectReason reason) {
  auto ticket = limits.try_admit(ip(peer));
  ASSERT_FALSE(ticket.ok()) << peer;
  EXPECT_EQ(ticket.error(), reason) << peer;
}

TEST(ConnectionLimits, NoLimitsAdmitsEverythingAndTracksNoAddress) {
  ConnectionLimits limits({});
  std::vector<AdmissionTicket> held;
  for (int i = 0; i < 100; ++i) held.push_back(admit(limits, "192.0.2.1"));
  EXPECT_EQ(limits.connections(), 100u);
  EXPECT_EQ(limits.tracked_addresses(), 0u);
  held.clear();
  EXPECT_EQ(limits.connections(), 0u);
  EXPECT_EQ(limits.pending(), 0u);
}

TEST(ConnectionLimits, TotalAndPendingCountsFollowTheTickets) {
  ConnectionLimits limits({.max_connections = 3, .max_pending_connections = 2});
  AdmissionTicket a = admit(limits, "192.0.2.1");
  AdmissionTicket b = admit(limits, "192.0.2.2");
  expect_refused(limits, "192.0.2.3", RejectReason::MaxPendingConnections);
  a.start_relaying();
  a.start_relaying();  // once only
  EXPECT_EQ(limits.pending(), 1u);
  AdmissionTicket c = admit(limits, "192.0.2.3");
  expect_refused(limits, "192.0.2.4", RejectReason::MaxConnections);

  AdmissionTicket moved = std::move(c);  // a move hands the counts over, not doubles them
  EXPECT_FALSE(c);
  EXPECT_EQ(limits.connections(), 3u);
  moved = AdmissionTicket();  // assigning over a ticket releases it
  EXPECT_EQ(limits.connections(), 2u);
  EXPECT_EQ(limits.pending(), 1u);
  a.release();
  EXPECT_EQ(limits.connections(), 1u);
  EXPECT_EQ(limits.pending(), 1u);  // a was relaying: its release leaves pending alone
  b = AdmissionTicket();
  EXPECT_EQ(limits.connections(), 0u);
  EXPECT_EQ(limits.pending(), 0u);
}

TEST(ConnectionLimits, PerAddressLimitCountsIpv4HostsAndIpv6Slash64s) {
  ConnectionLimits limits({.max_connections_per_ip = 2});
  std::vector<AdmissionTicket> held;
  held.push_back(admit(limits, "192.0.2.1"));
  held.push_back(admit(limits, "::ffff:192.0.2.1"));  // the same client through a dual-stack socket
  expect_refused(limits, "192.0.2.1", RejectReason::MaxConnectionsPerIp);
  held.push_back(admit(limits, "192.0.2.2"));

  held.push_back(admit(limits, "2001:db8:0:1::1"));
  held.push_back(admit(limits, "2001:db8:0:1:ffff:ffff:ffff:ffff"));
  expect_refused(limits, "2001:db8:0:1::2", RejectReason::MaxConnectionsPerIp);
  held.push_back(admit(limits, "2001:db8:0:2::1"));  // the next /64

  held.erase(held.begin());  // one of 192.0.2.1's connections ends
  held.push_back(admit(limits, "192.0.2.1"));
}

TEST(ConnectionLimits, TokenBucketRefillsAtTheRateUpToTheBurst) {
  ManualClock clock;
  ConnectionLimits limits({.new_connections_per_ip_per_sec = 2, .new_connections_per_ip_burst = 3}, clock.fn());
  for (int i = 0; i < 3; ++i) admit(limits, "192.0.2.1");  // dropped at once: only the bucket binds
  expect_refused(limits, "192.0.2.1", RejectReason::NewConnectionsPerIp);
  admit(limits, "192.0.2.2");  // another address has its own bucket

  clock.now += 499ms;
  expect_refused(limits, "192.0.2.1", RejectReason::NewConnectionsPerIp);
  clock.now += 1ms;  // 0.5 s at 2/s: one token
  admit(limits, "192.0.2.1");
  expect_refused(limits, "192.0.2.1", RejectReason::NewConnectionsPerIp);

  clock.now += 1h;  // a long quiet spell refills to the burst, not beyond
  for (int i = 0; i < 3; ++i) admit(limits, "192.0.2.1");
  expect_refused(limits, "192.0.2.1", RejectReason::NewConnectionsPerIp);
}

TEST(ConnectionLimits, RefusedConnectionsTakeNoTokenAndNoCount) {
  ManualClock clock;
  ConnectionLimits limits({.max_connections_per_ip = 1, .new_connections_per_ip_per_sec = 1,
                           .new_connections_per_ip_burst = 2},
                          clock.fn());
  AdmissionTicket held = admit(limits, "192.0.2.1");
  for (int i = 0; i < 5; ++i) expect_refused(limits, "192.0.2.1", RejectReason::MaxConnectionsPerIp);
  EXPECT_EQ(limits.connections(), 1u);
  held.release();
  admit(limits, "192.0.2.1");  // the refusals above left the second token in the bucket
}

TEST(ConnectionLimits, EvictsTheLeastRecentIdleAddressAndNeverALiveOne) {
  ManualClock clock;
  ConnectionLimits limits({.new_connections_per_ip_per_sec = 1, .new_connections_per_ip_burst = 1,
                           .tracked_addresses = 3},
                          clock.fn());
  AdmissionTicket live = admit(limits, "192.0.2.1");
  admit(limits, "192.0.2.2");  // idle at once, its bucket empty
  admit(limits, "192.0.2.3");
  expect_refused(limits, "192.0.2.2", RejectReason::NewConnectionsPerIp);  // .2 is now the most recent
  EXPECT_EQ(limits.tracked_addresses(), 3u);

  admit(limits, "192.0.2.4");  // evicts .3, the least recent idle entry
  EXPECT_EQ(limits.tracked_addresses(), 3u);
  expect_refused(limits, "192.0.2.2", RejectReason::NewConnectionsPerIp);  // .2 was kept
  admit(limits, "192.0.2.3");  // forgotten: a full bucket again (and .4 goes)
  // .1 is the least recently seen of all, but live: never evicted, its bucket kept.
  expect_refused(limits, "192.0.2.1", RejectReason::NewConnectionsPerIp);
  EXPECT_EQ(limits.tracked_addresses(), 3u);
  live.release();
}

TEST(ConnectionLimits, AdmitsUntrackedWhenEveryTrackedAddressIsLive) {
  ConnectionLimits limits({.max_connections = 4, .max_connections_per_ip = 1, .tracked_addresses = 2});
  AdmissionTicket a = admit(limits, "192.0.2.1");
  AdmissionTicket b = admit(limits, "192.0.2.2");
  // The table is full of live entries: a new address is admitted under the total
  // limit alone, and its release must not touch any entry.
  AdmissionTicket c = admit(limits, "192.0.2.3");
  AdmissionTicket d = admit(limits, "192.0.2.3");
  expect_refused(limits, "192.0.2.4", RejectReason::MaxConnections);
  c.release();
  d.release();
  expect_refused(limits, "192.0.2.1", RejectReason::MaxConnectionsPerIp);
  a.release();
  admit(limits, "192.0.2.5");  // a's entry is idle now and makes room
  EXPECT_EQ(limits.tracked_addresses(), 2u);
  b.release();
  EXPECT_EQ(limits.connections(), 0u);
}

// A trusted front's connection is admitted before its client is known, then charged
// to the address from its PROXY header.
TEST(ConnectionLimits, UnattributedTicketsAreChargedToTheirAddressLater) {
  ConnectionLimits limits({.max_connections = 3, .max_connections_per_ip = 1});
  auto first = limits.try_admit_unattributed();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(limits.tracked_addresses(), 0u);
  ASSERT_TRUE(first->attribute(ip("198.51.100.1")).ok());
  expect_refused(limits, "198.51.100.1", RejectReason::MaxConnectionsPerIp);

  auto second = limits.try_admit_unattributed();
  ASSERT_TRUE(second.ok());
  auto refused = second->attribute(ip("198.51.100.1"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), RejectReason::MaxConnectionsPerIp);
  EXPECT_EQ(limits.connections(), 2u);  // still held by the refused ticket until it is dropped
  *second = AdmissionTicket();
  EXPECT_EQ(limits.connections(), 1u);

  *first = AdmissionTicket();  // releases the address too
  admit(limits, "198.51.100.1");
  EXPECT_EQ(limits.connections(), 0u);
}

TEST(ConnectionLimits, UpdateAppliesToNewAdmissionsOnly) {
  ConnectionLimits limits({.max_connections = 2});
  AdmissionTicket a = admit(limits, "192.0.2.1");
  AdmissionTicket b = admit(limits, "192.0.2.2");
  limits.update({.max_connections = 1});
  expect_refused(limits, "192.0.2.3", RejectReason::MaxConnections);
  a.release();
  expect_refused(limits, "192.0.2.3", RejectReason::MaxConnections);
  b.release();
  admit(limits, "192.0.2.3");
}

TEST(ConnectionLimits, CountsReturnToZeroAfterConcurrentUse) {
  ConnectionLimits limits({.max_connections = 64, .max_connections_per_ip = 4, .max_pending_connections = 32,
                           .tracked_addresses = 8});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&limits, t] {
      std::vector<AdmissionTicket> held;
      for (int i = 0; i < 2000; ++i) {
        const std::string peer = "192.0.2." + std::to_string((i * 7 + t) % 16);
        if (auto ticket = limits.try_admit(ip(peer.c_str())); ticket.ok()) {
          if (i % 3 == 0) ticket->start_relaying();
          held.push_back(std::move(*ticket));
        }
        if (held.size() > 5) held.erase(held.begin());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(limits.connections(), 0u);
  EXPECT_EQ(limits.pending(), 0u);
  EXPECT_LE(limits.tracked_addresses(), 8u);
}

TEST(RejectionLog, WarnsAtMostOncePerSecondPerReasonWithTheCount) {
  korvu::testing::LogCapture capture;
  ManualClock clock;
  RejectionLog log(clock.fn());
  log.note(RejectReason::MaxConnections, "192.0.2.1:1");  // the first refusal warns at once
  for (int i = 0; i < 4; ++i) log.note(RejectReason::MaxConnections, "192.0.2.1:2");
  log.note(RejectReason::NewConnectionsPerIp, "192.0.2.9:1");  // another reason has its own second
  clock.now += 999ms;
  log.note(RejectReason::MaxConnections, "192.0.2.1:3");
  EXPECT_EQ(log.unreported(RejectReason::MaxConnections), 5u);
  clock.now += 1ms;
  log.note(RejectReason::MaxConnections, "192.0.2.1:4");

  const auto warns = capture.with_message("connections refused by limits");
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_EQ(warns[0].target, "korvu::inbound");
  EXPECT_EQ(warns[0].field("reason"), "max_connections");
  EXPECT_EQ(warns[0].field("count"), "1");
  EXPECT_EQ(warns[1].field("reason"), "new_connections_per_ip");
  EXPECT_EQ(warns[2].field("count"), "6");
  EXPECT_EQ(log.unreported(RejectReason::MaxConnections), 0u);

  const auto debug = capture.with_message("connection refused by limits");
  ASSERT_EQ(debug.size(), 8u);
  EXPECT_EQ(debug[0].level, log::Level::Debug);
  EXPECT_EQ(debug[7].field("peer_addr"), "192.0.2.1:4");
}

}  // namespace
}  // namespace korvu::inbound
