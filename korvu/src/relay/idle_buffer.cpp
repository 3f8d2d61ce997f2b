#include "korvu/relay/idle_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

namespace korvu::relay {
namespace {

using Clock = std::chrono::steady_clock;

std::size_t page_size() noexcept {
  static const std::size_t size = [] {
    long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
  }();
  return size;
}

std::size_t round_up(std::size_t n, std::size_t to) noexcept { return (n + to - 1) / to * to; }

// Where relay buffers come from: page-aligned slots carved from anonymous mappings of
// their own, kept apart from the heap. Inside the heap, every buffer would sit between
// small objects of other connections, and the pages they share would stay resident;
// here an idle connection's buffers cost no resident page at all. A slot comes back
// with its pages already handed back (State's destructor releases them), so the free
// lists hold no resident memory; slots are reused, never unmapped. The lock is held
// only to push or pop a pointer.
class SlotPool {
 public:
  static SlotPool& instance() {
    static SlotPool* pool = new SlotPool();  // outlives every relay, also at exit
    return *pool;
  }

  // A slot of `capacity` bytes (a multiple of the page size), or nullptr.
  std::uint8_t* take(std::size_t capacity) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Class& c : classes_) {
        if (c.capacity != capacity) continue;
        if (!c.free.empty()) {
          std::uint8_t* slot = c.free.back();
          c.free.pop_back();
          return slot;
        }
        break;
      }
    }
    // A new run of slots, mapped outside the lock.
    std::size_t count = std::max<std::size_t>(1, kRunBytes / capacity);
    void* run = ::mmap(nullptr, count * capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
    if (run == MAP_FAILED) return nullptr;
    auto* first = static_cast<std::uint8_t*>(run);
    std::lock_guard<std::mutex> lock(mutex_);
    Class& c = class_of(capacity);
    c.free.reserve(c.free.size() + count - 1);
    for (std::size_t i = 1; i < count; ++i) c.free.push_back(first + i * capacity);
    return first;
  }

  // Gives back a slot with no resident page.
  void give(std::uint8_t* slot, std::size_t capacity) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      class_of(capacity).free.push_back(slot);
    } catch (const std::bad_alloc&) {
      // The slot stays mapped and unused: a few pages of address space, no memory.
    }
  }

 private:
  static constexpr std::size_t kRunBytes = 2 * 1024 * 1024;

  struct Class {
    std::size_t capacity;
    std::vector<std::uint8_t*> free;
  };

  Class& class_of(std::size_t capacity) {
    for (Class& c : classes_) {
      if (c.capacity == capacity) return c;
    }
    classes_.push_back(Class{capacity, {}});
    return classes_.back();
  }

  std::mutex mutex_;
  std::deque<Class> classes_;  // a handful: one per buffer size configured so far
};

}  // namespace

// Shared with the pending timer handler, which may run after the buffer's owner is
// gone (it then only sees `closed`).
struct IdleReleasingBuffer::State {
  State(boost::asio::any_io_executor executor, std::uint8_t* memory, std::size_t size, std::size_t capacity,
        std::chrono::milliseconds idle_release)
      : data(memory), size(size), capacity(capacity), idle_release(idle_release), timer(std::move(executor)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    release();
    SlotPool::instance().give(data, capacity);
  }

  std::uint8_t* data;
  std::size_t size;
  std::size_t capacity;  // `size` rounded up to whole pages: every page is ours
  std::chrono::milliseconds idle_release;
  std::size_t dirty_end = 0;  // bytes from `data` that may be resident
  bool waiting = false;
  bool timer_armed = false;
  bool closed = false;
  bool release_requested = false;
  boost::asio::cancellation_signal cancel_read;
  Clock::time_point wait_since{};
  boost::asio::steady_timer timer;

  // Hands every page a read touched back to the kernel.
  void release() noexcept {
    std::size_t end = round_up(dirty_end, page_size());
    if (end > 0) ::madvise(data, end, MADV_DONTNEED);
    dirty_end = 0;
  }

  void arm(std::shared_ptr<State> self, Clock::duration after) {
    timer_armed = true;
    timer.expires_after(after);
    timer.async_wait([self = std::move(self)](const boost::system::error_code& ec) mutable {
      State& s = *self;
      s.timer_armed = false;
      if (ec || s.closed || s.dirty_end == 0) return;
      if (!s.waiting) {
        s.arm(std::move(self), s.idle_release);
        return;
      }
      auto idle_for = Clock::now() - s.wait_since;
      if (idle_for >= s.idle_release) {
        // The pending read owns the buffer until it is over: ask for the release.
        s.release_requested = true;
        s.cancel_read.emit(boost::asio::cancellation_type::terminal);
        return;
      }
      s.arm(std::move(self), s.idle_release - idle_for);
    });
  }
};

Result<IdleReleasingBuffer> IdleReleasingBuffer::allocate(boost::asio::any_io_executor executor, std::size_t size,
                                                          std::chrono::milliseconds idle_release) {
  std::size_t capacity = round_up(size == 0 ? 1 : size, page_size());
  std::uint8_t* memory = nullptr;
  try {
    memory = SlotPool::instance().take(capacity);
  } catch (const std::bad_alloc&) {
  }
  if (memory == nullptr) {
    return Error("allocate relay buffer", std::make_error_code(std::errc::not_enough_memory));
  }
  std::shared_ptr<State> state;
  try {
    state = std::make_shared<State>(std::move(executor), memory, size, capacity, idle_release);
  } catch (const std::bad_alloc&) {
    SlotPool::instance().give(memory, capacity);
    return Error("allocate relay buffer", std::make_error_code(std::errc::not_enough_memory));
  }
  return IdleReleasingBuffer(std::move(state));
}

IdleReleasingBuffer::IdleReleasingBuffer(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

IdleReleasingBuffer::~IdleReleasingBuffer() {
  if (!state_) return;
  state_->closed = true;
  if (state_->timer_armed) state_->timer.cancel();
}

std::uint8_t* IdleReleasingBuffer::data() const noexcept { return state_->data; }

std::size_t IdleReleasingBuffer::size() const noexcept { return state_->size; }

void IdleReleasingBuffer::filled(std::size_t n) noexcept {
  if (n > state_->dirty_end) state_->dirty_end = n;
}

void IdleReleasingBuffer::waiting() {
  State& s = *state_;
  s.waiting = true;
  if (s.dirty_end == 0) return;
  s.wait_since = Clock::now();
  if (!s.timer_armed) s.arm(state_, s.idle_release);
}

void IdleReleasingBuffer::active() noexcept { state_->waiting = false; }

boost::asio::cancellation_slot IdleReleasingBuffer::cancellation_slot() noexcept {
  return state_->cancel_read.slot();
}

bool IdleReleasingBuffer::take_release_request() noexcept {
  bool requested = state_->release_requested;
  state_->release_requested = false;
  return requested;
}

namespace {
std::atomic<std::uint64_t> idle_release_count{0};
}  // namespace

void IdleReleasingBuffer::release() noexcept {
  state_->release();
  idle_release_count.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t testing::idle_releases() noexcept { return idle_release_count.load(std::memory_order_relaxed); }

}  // namespace korvu::relay
