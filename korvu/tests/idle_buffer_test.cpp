// The relay buffer that hands its pages back while the direction idles: when the
// idle timer asks for a release (by cancelling the pending read through the
// buffer's slot), when it does not, and which pages are resident (mincore) after a
// burst and after the release.

#include "korvu/relay/idle_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace {

using korvu::relay::IdleReleasingBuffer;
using namespace std::chrono_literals;

constexpr std::size_t kSize = 65536;
constexpr auto kIdle = 50ms;

std::size_t page() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

std::size_t resident_pages(const IdleReleasingBuffer& buffer) {
  std::vector<unsigned char> pages(buffer.size() / page());
  EXPECT_EQ(::mincore(buffer.data(), buffer.size(), pages.data()), 0);
  std::size_t resident = 0;
  for (unsigned char p : pages) resident += p & 1;
  return resident;
}

class IdleBufferTest : public ::testing::Test {
 protected:
  IdleReleasingBuffer make() {
    auto buffer = IdleReleasingBuffer::allocate(boost::asio::make_strand(ioc_), kSize, kIdle);
    EXPECT_TRUE(buffer.ok());
    return std::move(buffer).value();
  }
  // A burst: the whole buffer written, the first page with a pattern.
  static void burst(IdleReleasingBuffer& buffer) {
    std::memset(buffer.data(), 0x5a, buffer.size());
    buffer.filled(buffer.size());
  }
  // Stands for the pending read: counts the cancellations the timer emits.
  void pend_read(IdleReleasingBuffer& buffer) {
    buffer.cancellation_slot().assign([this](boost::asio::cancellation_type) { ++cancellations_; });
  }
  boost::asio::io_context ioc_;
  int cancellations_ = 0;
};

TEST_F(IdleBufferTest, StartsWithNothingResident) {
  auto buffer = make();
  EXPECT_EQ(buffer.size(), kSize);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % page(), 0u);
  EXPECT_EQ(resident_pages(buffer), 0u);
}

TEST_F(IdleBufferTest, IdleWaitAfterABurstCancelsTheReadAndTheReleaseFreesEveryPage) {
  auto buffer = make();
  burst(buffer);
  EXPECT_EQ(resident_pages(buffer), kSize / page());
  buffer.waiting();
  pend_read(buffer);
  ioc_.run_for(kIdle * 4);
  EXPECT_EQ(cancellations_, 1);
  // Nothing is released behind the pending read's back.
  EXPECT_EQ(resident_pages(buffer), kSize / page());
  buffer.active();
  ASSERT_TRUE(buffer.take_release_request());
  EXPECT_FALSE(buffer.take_release_request());
  buffer.release();
  EXPECT_EQ(resident_pages(buffer), 0u);
  // Released pages read back as zero and serve the next burst.
  buffer.active();
  EXPECT_EQ(buffer.data()[0], 0);
  burst(buffer);
  EXPECT_EQ(buffer.data()[kSize - 1], 0x5a);
}

TEST_F(IdleBufferTest, NoReleaseIsAskedWhileTheDirectionIsBusyOrWasIdleOnlyBriefly) {
  auto buffer = make();
  burst(buffer);
  buffer.waiting();
  buffer.active();  // woken before the idle time passed: a write is in flight
  ioc_.run_for(kIdle * 3);
  EXPECT_EQ(cancellations_, 0);
  EXPECT_FALSE(buffer.take_release_request());
  // Waiting again: asked for one idle period after this wait began.
  buffer.waiting();
  pend_read(buffer);
  ioc_.restart();
  ioc_.run_for(kIdle * 3);
  EXPECT_EQ(cancellations_, 1);
  EXPECT_TRUE(buffer.take_release_request());
}

TEST_F(IdleBufferTest, SmallReadsAreReleasedTooAndAnUntouchedBufferArmsNoTimer) {
  auto buffer = make();
  buffer.waiting();
  EXPECT_EQ(ioc_.poll(), 0u);
  EXPECT_TRUE(ioc_.stopped());  // nothing to release: no pending timer, no work at all
  buffer.active();
  buffer.data()[0] = 1;
  buffer.filled(64);
  buffer.waiting();
  pend_read(buffer);
  ioc_.restart();
  ioc_.run_for(kIdle * 4);
  EXPECT_EQ(cancellations_, 1);
  buffer.active();
  ASSERT_TRUE(buffer.take_release_request());
  buffer.release();
  EXPECT_EQ(resident_pages(buffer), 0u);
}

TEST_F(IdleBufferTest, DestroyedWithAPendingReleaseTimer) {
  {
    auto buffer = make();
    burst(buffer);
    buffer.waiting();
  }
  // The handler still runs (cancelled) after the owner is gone.
  ioc_.run_for(kIdle * 2);
  EXPECT_TRUE(ioc_.stopped());
}

}  // namespace
