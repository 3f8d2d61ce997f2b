/*
 * Tests of UpstreamStatusCache, each driven on one io_context with a clock the test sets by hand.
 * The fixture gives the cache a lambda that returns its `now` field, so expiry happens exactly
 * when a test adds to `now`. Fetches made by `fetch` count themselves in `fetches`, may wait on
 * `gate`, and then answer their JSON or `fail_with`. `start` spawns a get whose result lands in a
 * slot, and `get_now` runs the context until that get is done. Tests that need concurrency start
 * several gets, poll so that each reaches its suspension point, then cancel the gate to release
 * the shared fetch.
 */
#include "motd/status_cache.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace vardel_korvu::motd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using korvu::Error;
using korvu::Result;
using Json = UpstreamStatusCache::Json;
using Clock = UpstreamStatusCache::Clock;

constexpr auto kBound = 10s;  // every run of the context is bounded; none should come near

struct UpstreamStatusCacheTest : ::testing::Test {
  asio::io_context io;
  Clock::time_point now{std::chrono::hours(1)};
  int fetches = 0;
  // Fetches wait for the gate to open (cancelling its wait), then answer `answer`.
  asio::steady_timer gate{io, Clock::time_point::max()};
  // When set, every fetch answers this error instead of its JSON, after the gate if it is gated.
  std::optional<Error> fail_with;

  UpstreamStatusCache make(std::chrono::milliseconds ttl, std::size_t max_entries = 16) {
    return UpstreamStatusCache(ttl, max_entries, [this] { return now; });
  }

  UpstreamStatusCache::Fetch fetch(std::string json, bool gated = false) {
    // The JSON is captured by value, so each fetch answers its own text; `fetches` counts fetches
    // the cache actually ran, not gets.
    return [this, json, gated]() -> asio::awaitable<Result<Json>> {
      ++fetches;
      // The gate's expiry is time_point::max, so this wait ends only on gate.cancel(); as_tuple
      // hands back the aborted error as a value instead of throwing it.
      if (gated) co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
      if (fail_with) co_return *fail_with;
      co_return std::make_shared<const std::string>(json);
    };
  }

  // Starts a get; its result lands in the returned slot.
  std::shared_ptr<std::optional<Result<Json>>> start(UpstreamStatusCache& cache, std::int32_t protocol,
                                                      std::string host, UpstreamStatusCache::Fetch f,
                                                      asio::io_context* on = nullptr) {
    // The slot is shared with the coroutine and stays empty until the get completes, which lets a
    // test check whether a get is still waiting.
    auto slot = std::make_shared<std::optional<Result<Json>>>();
    auto task = [&cache, protocol, host, f = std::move(f), slot]() -> asio::awaitable<void> {
      *slot = co_await cache.get(protocol, host, f);
    };
    // `on` lets a get run on another context; rethrowing makes an exception that escapes the
    // coroutine surface from the context's run and fail the test.
    asio::co_spawn(on ? *on : io, std::move(task), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    return slot;
  }

  Result<Json> get_now(UpstreamStatusCache& cache, std::int32_t protocol, std::string host, std::string json) {
    auto slot = start(cache, protocol, std::move(host), fetch(std::move(json)));
    // An earlier run that ran out of work leaves the context stopped, and without restart this run
    // would return at once.
    io.restart();
    io.run_for(kBound);
    EXPECT_TRUE(slot->has_value());
    // An empty slot is already a test failure; the error keeps the caller from reading an empty
    // optional.
    return slot->has_value() ? **slot : Result<Json>(Error("no result"));
  }
};

TEST_F(UpstreamStatusCacheTest, ReadsNeverExtendTheTimeToLive) {
  UpstreamStatusCache cache = make(5000ms);
  EXPECT_EQ(**get_now(cache, 765, "play.example", "a"), "a");
  // One millisecond short of the 5000ms time-to-live, so the entry is still fresh and fetch "b"
  // never runs.
  now += 4999ms;
  EXPECT_EQ(**get_now(cache, 765, "play.example", "b"), "a");  // fresh: no fetch
  EXPECT_EQ(fetches, 1);
  // At exactly 5000ms the entry counts as expired, so "c" is fetched and stored with a new
  // time-to-live.
  now += 1ms;  // five seconds after the store, however often it was read
  EXPECT_EQ(**get_now(cache, 765, "play.example", "c"), "c");
  EXPECT_EQ(fetches, 2);
  // The key is the protocol and the host.
  EXPECT_EQ(**get_now(cache, 766, "play.example", "d"), "d");
  EXPECT_EQ(**get_now(cache, 765, "other.example", "e"), "e");
  // The stores for other keys left this entry alone: "c" is still served.
  EXPECT_EQ(**get_now(cache, 765, "play.example", "f"), "c");
}

TEST_F(UpstreamStatusCacheTest, ConcurrentMissesShareOneFetch) {
  UpstreamStatusCache cache = make(5000ms);
  std::vector<std::shared_ptr<std::optional<Result<Json>>>> same;
  // Gated, so the first get suspends inside its fetch and the next two find the key in flight and
  // join it.
  for (int i = 0; i < 3; ++i) same.push_back(start(cache, 765, "play.example", fetch("shared", true)));
  auto other = start(cache, 765, "other.example", fetch("other"));
  // poll runs only ready handlers: the ungated "other.example" get completes, while the gated gets
  // stay suspended.
  io.poll();
  EXPECT_EQ(fetches, 2);  // one per key
  EXPECT_FALSE(same[0]->has_value());
  ASSERT_TRUE(other->has_value());

  gate.cancel();
  io.run_for(kBound);
  for (auto& slot : same) {
    ASSERT_TRUE(slot->has_value());
    ASSERT_TRUE(slot->value().ok());
    // Comparing the raw pointers shows that every waiter got the same shared string, not a copy.
    EXPECT_EQ(slot->value()->get(), same[0]->value()->get());  // the very same response
  }
  EXPECT_EQ(fetches, 2);
}

TEST_F(UpstreamStatusCacheTest, FailuresReachEveryWaiterAndAreNotStored) {
  UpstreamStatusCache cache = make(5000ms);
  fail_with = Error("upstream status connection timed out");
  std::vector<std::shared_ptr<std::optional<Result<Json>>>> slots;
  // The fetch is gated so that all three gets have joined before it fails.
  for (int i = 0; i < 3; ++i) slots.push_back(start(cache, 765, "play.example", fetch("x", true)));
  io.poll();
  gate.cancel();
  io.run_for(kBound);
  for (auto& slot : slots) {
    ASSERT_TRUE(slot->has_value());
    ASSERT_FALSE(slot->value().ok());
    EXPECT_EQ(slot->value().error().message(), "upstream status connection timed out");
  }
  EXPECT_EQ(fetches, 1);
  // Nothing stored, so the next get below runs a new fetch.
  EXPECT_EQ(cache.size(), 0u);

  fail_with.reset();
  EXPECT_EQ(**get_now(cache, 765, "play.example", "ok"), "ok");
  EXPECT_EQ(fetches, 2);
}

TEST_F(UpstreamStatusCacheTest, WaitersLearnWhenTheFetchingCoroutineIsDestroyed) {
  UpstreamStatusCache cache = make(5000ms);
  auto leader_io = std::make_unique<asio::io_context>();
  // The leader runs on a context of its own, so destroying that context destroys its frame while
  // the fetch is still suspended.
  auto stuck = [&cache, &leader_io]() -> asio::awaitable<void> {
    auto never = [&leader_io]() -> asio::awaitable<Result<Json>> {
      asio::steady_timer forever(*leader_io, Clock::time_point::max());
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return Error("unreachable");
    };
    (void)co_await cache.get(765, "play.example", never);
  };
  asio::co_spawn(*leader_io, std::move(stuck), [](std::exception_ptr) {});
  leader_io->poll();  // the leader is now suspended in its fetch

  // The key is in flight, so this get waits for the leader and its own fetch never runs (fetches
  // stays 0).
  auto waiter = start(cache, 765, "play.example", fetch("unused"));
  io.poll();
  EXPECT_FALSE(waiter->has_value());
  leader_io.reset();  // destroys the leader's frame mid-fetch
  io.run_for(kBound);
  ASSERT_TRUE(waiter->has_value());
  ASSERT_FALSE(waiter->value().ok());
  EXPECT_EQ(waiter->value().error().message(), "upstream status fetch abandoned");
  EXPECT_EQ(fetches, 0);

  EXPECT_EQ(**get_now(cache, 765, "play.example", "next"), "next");  // the key is free again
}

TEST_F(UpstreamStatusCacheTest, KeepsAtMostMaxEntriesDroppingTheOldest) {
  // Room for two entries; each store below is 1ms after the one before, so "a" is the oldest.
  UpstreamStatusCache cache = make(5000ms, 2);
  EXPECT_EQ(**get_now(cache, 765, "a", "a1"), "a1");
  now += 1ms;
  EXPECT_EQ(**get_now(cache, 765, "b", "b1"), "b1");
  now += 1ms;
  // Storing "c" drops "a", the oldest entry.
  EXPECT_EQ(**get_now(cache, 765, "c", "c1"), "c1");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(**get_now(cache, 765, "b", "b2"), "b1");
  EXPECT_EQ(**get_now(cache, 765, "c", "c2"), "c1");
  EXPECT_EQ(**get_now(cache, 765, "a", "a2"), "a2");  // "a" was dropped
  // Four fetches: a1, b1, c1 and a2.
  EXPECT_EQ(fetches, 4);
}

}  // namespace
}  // namespace vardel_korvu::motd
