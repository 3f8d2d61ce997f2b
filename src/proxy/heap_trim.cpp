#include "proxy/heap_trim.hpp"

#include <malloc.h>
#include <pthread.h>

#include <cstddef>

namespace vardel_korvu::proxy {
namespace {

// Trim when at least this much of the heap is free, and at least a quarter of it.
constexpr std::size_t kMinFreeBytes = 8 * 1024 * 1024;

bool worth_trimming() noexcept {
  const struct mallinfo2 info = ::mallinfo2();
  return info.fordblks >= kMinFreeBytes && info.fordblks * 4 >= info.arena + info.hblkhd;
}

}  // namespace

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds period)
    : period_(period), thread_([this](std::stop_token stop) { run(stop); }) {}

HeapTrimmer::~HeapTrimmer() {
  thread_.request_stop();
  wake_.notify_all();
}

void HeapTrimmer::run(std::stop_token stop) {
  ::pthread_setname_np(::pthread_self(), "heap-trim");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop.stop_requested()) {
    wake_.wait_for(lock, stop, period_, [] { return false; });  // a stop request wakes it
    if (stop.stop_requested()) break;
    lock.unlock();
    if (worth_trimming()) ::malloc_trim(0);
    lock.lock();
  }
}

}  // namespace vardel_korvu::proxy
