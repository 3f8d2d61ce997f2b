#include "korvu/network/multipath_memory.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "korvu/unique_fd.hpp"
#include "support/log_capture.hpp"

namespace {

using korvu::network::MultipathMemory;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using Clock = MultipathMemory::Clock;

// An address that fell back gets plain TCP until the period is over, then one MPTCP
// attempt looks again; one that answers in MPTCP is forgotten. Each change of choice
// is logged once.
TEST(MultipathMemory, FallbackIsRememberedForAPeriodThenTriedAgain) {
  korvu::testing::LogCapture logs;
  Clock::time_point now{};
  MultipathMemory memory([&now] { return now; });
  const tcp::endpoint server(make_address("192.0.2.7"), 25565);
  const tcp::endpoint other_port(make_address("192.0.2.7"), 25566);
  const tcp::endpoint v6(make_address("2001:db8::7"), 25565);

  EXPECT_TRUE(memory.try_multipath(server));
  memory.record(server, /*fell_back=*/true);
  EXPECT_FALSE(memory.try_multipath(server));
  EXPECT_TRUE(memory.try_multipath(other_port));
  EXPECT_TRUE(memory.try_multipath(v6));
  EXPECT_EQ(logs.with_message("upstream does not speak multipath tcp, using plain tcp for a while").size(), 1u);

  now += MultipathMemory::kPlainFor - std::chrono::seconds(1);
  EXPECT_FALSE(memory.try_multipath(server));
  now += std::chrono::seconds(1);
  EXPECT_TRUE(memory.try_multipath(server));  // the period is over: look again
  memory.record(server, /*fell_back=*/true);   // still plain: another period, no new line
  EXPECT_FALSE(memory.try_multipath(server));
  EXPECT_EQ(logs.with_message("upstream does not speak multipath tcp, using plain tcp for a while").size(), 1u);

  now += MultipathMemory::kPlainFor;
  memory.record(server, /*fell_back=*/false);  // MPTCP now works there
  EXPECT_TRUE(memory.try_multipath(server));
  EXPECT_EQ(memory.size(), 0u);
  const auto again = logs.find("upstream speaks multipath tcp again");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->field("upstream_addr"), "192.0.2.7:25565");
  memory.record(v6, /*fell_back=*/false);  // nothing known of it: nothing to say
  EXPECT_EQ(logs.with_message("upstream speaks multipath tcp again").size(), 1u);
}

TEST(MultipathMemory, StaysBounded) {
  Clock::time_point now{};
  MultipathMemory memory([&now] { return now; });
  for (std::size_t i = 0; i < MultipathMemory::kMaxAddresses + 10; ++i) {
    memory.record(tcp::endpoint(make_address("10.0.0.1"), static_cast<std::uint16_t>(i + 1)), true);
  }
  EXPECT_EQ(memory.size(), MultipathMemory::kMaxAddresses);
  // Full of live entries: a new address keeps trying MPTCP.
  EXPECT_TRUE(memory.try_multipath(tcp::endpoint(make_address("10.0.0.2"), 1)));
  // Once they have expired, they make room.
  now += MultipathMemory::kPlainFor;
  memory.record(tcp::endpoint(make_address("10.0.0.2"), 1), true);
  EXPECT_EQ(memory.size(), 1u);
}

// The kernel's own answer on a connected socket: an MPTCP socket connected to a plain
// TCP listener has fallen back; a plain TCP socket is not an MPTCP one at all.
TEST(MultipathMemory, KernelReportsTheFallbackOfAConnectedSocket) {
  korvu::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP));
  if (!probe) GTEST_SKIP() << "no Multipath TCP in this kernel";
  korvu::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(korvu::network::multipath_fell_back(probe.get()));
}

}  // namespace
