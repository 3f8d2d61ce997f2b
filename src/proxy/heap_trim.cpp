#include "proxy/heap_trim.hpp"

#include <malloc.h>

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

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds period) : period_(period) {
  if (korvu::Result<korvu::NamedThread> thread = korvu::NamedThread::spawn("heap-trim", [this] { run(); }); thread) {
    thread_ = std::move(thread).value();
  }
}

HeapTrimmer::~HeapTrimmer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void HeapTrimmer::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, period_, [this] { return stopping_; });
    if (stopping_) break;
    lock.unlock();
    if (worth_trimming()) ::malloc_trim(0);
    lock.lock();
  }
}

}  // namespace vardel_korvu::proxy
