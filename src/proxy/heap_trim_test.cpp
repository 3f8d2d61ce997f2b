// The heap trimmer's thread ends promptly when the trimmer goes, whatever its period.

#include "proxy/heap_trim.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace vardel_korvu::proxy {
namespace {

TEST(HeapTrimmer, StopsAtOnceWhenDestroyed) {
  for (auto period : {std::chrono::milliseconds(1), std::chrono::milliseconds(60 * 60 * 1000)}) {
    const auto start = std::chrono::steady_clock::now();
    { HeapTrimmer trimmer(period); }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

}  // namespace
}  // namespace vardel_korvu::proxy
