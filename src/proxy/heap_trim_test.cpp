// The heap trimmer's thread ends promptly when the trimmer goes, whatever its period.

#include "proxy/heap_trim.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace vardel_korvu::proxy {
namespace {

// With an hour-long period the trimmer's thread sleeps through the whole bounded wait
// unless the destructor wakes it.
TEST(HeapTrimmer, StopsAtOnceWhenDestroyed) {
  for (auto period : {std::chrono::milliseconds(1), std::chrono::milliseconds(60 * 60 * 1000)}) {
    auto destroyed = std::make_shared<std::promise<void>>();
    std::future<void> done = destroyed->get_future();
    std::thread([period, destroyed] {
      { HeapTrimmer trimmer(period); }
      destroyed->set_value();
    }).detach();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << period.count() << " ms";
  }
}

}  // namespace
}  // namespace vardel_korvu::proxy
