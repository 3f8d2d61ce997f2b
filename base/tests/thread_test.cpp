#include "korvu/thread.hpp"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace korvu {
namespace {

TEST(NamedThread, RunsWithItsNameAndTheSmallStackAndIsJoinedWhenDestroyed) {
  std::string name;
  std::size_t stack = 0;
  {
    Result<NamedThread> thread = NamedThread::spawn("korvu-test", [&] {
      char buffer[16] = {};
      ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
      name = buffer;
      pthread_attr_t attr;
      if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        ::pthread_attr_getstacksize(&attr, &stack);
        ::pthread_attr_destroy(&attr);
      }
    });
    ASSERT_TRUE(thread.ok()) << thread.error().full();
    EXPECT_TRUE(thread->joinable());
  }  // joined here: what the thread wrote is visible
  EXPECT_EQ(name, "korvu-test");
  EXPECT_LE(stack, kThreadStack);
  EXPECT_GT(stack, kThreadStack / 2);  // not the 8 MiB default, nor a sliver
}

TEST(NamedThread, AThreadThatCannotStartIsAnErrorAndItsWorkIsDropped) {
  auto work = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  // No address space holds a stack this size: pthread_create refuses it.
  Result<NamedThread> thread =
      NamedThread::spawn("korvu-huge", [work, &ran] { ran = true; }, std::size_t{1} << 46);
  ASSERT_FALSE(thread.ok());
  EXPECT_EQ(thread.error().message().rfind("spawn korvu-huge thread: ", 0), 0u) << thread.error().message();
  EXPECT_NE(thread.error().code().value(), 0);
  EXPECT_FALSE(ran);
  EXPECT_EQ(work.use_count(), 1);
}

}  // namespace
}  // namespace korvu
