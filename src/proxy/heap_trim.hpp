#pragma once
// Gives the heap's free pages back to the kernel now and then.
//
// A burst of logins leaves holes in the heap: the frames and readers of connections
// in their opening, freed once they relay. glibc returns memory only from the top of
// the heap, so those holes, sprinkled with the small objects of later connections,
// stay resident for good. Every `period` this thread looks at the allocator's free
// bytes and, when a good part of the heap is free, has malloc_trim release the free
// pages inside it. It touches no connection and takes no lock of ours. When its
// thread cannot be started, the heap is simply not trimmed.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "korvu/thread.hpp"

namespace vardel_korvu::proxy {

class HeapTrimmer {
 public:
  explicit HeapTrimmer(std::chrono::milliseconds period = std::chrono::milliseconds(2000));
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;
  // Stops the thread and waits for it (at most one trim in progress).
  ~HeapTrimmer();

 private:
  void run();

  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  korvu::NamedThread thread_;  // last: started once everything above exists
};

}  // namespace vardel_korvu::proxy
