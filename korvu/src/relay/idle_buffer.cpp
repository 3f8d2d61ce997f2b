#include "korvu/relay/idle_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <utility>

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

}  // namespace

// Shared with the pending timer handler, which may run after the buffer's owner is
// gone (it then only sees `closed`).
struct IdleReleasingBuffer::State {
  State(boost::asio::any_io_executor executor, std::uint8_t* memory, std::size_t size, std::size_t capacity,
        std::chrono::milliseconds idle_release)
      : data(memory), size(size), capacity(capacity), idle_release(idle_release), timer(std::move(executor)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { std::free(data); }

  std::uint8_t* data;
  std::size_t size;
  std::size_t capacity;  // `size` rounded up to whole pages: every page is ours
  std::chrono::milliseconds idle_release;
  std::size_t dirty_end = 0;  // bytes from `data` that may be resident
  bool waiting = false;
  bool timer_armed = false;
  bool closed = false;
  Clock::time_point wait_since{};
  boost::asio::steady_timer timer;

  // Hands every page but the first back to the kernel.
  void release() noexcept {
    std::size_t page = page_size();
    std::size_t end = round_up(dirty_end, page);
    if (end > page) ::madvise(data + page, end - page, MADV_DONTNEED);
    if (dirty_end > page) dirty_end = page;
  }

  void arm(std::shared_ptr<State> self, Clock::duration after) {
    timer_armed = true;
    timer.expires_after(after);
    timer.async_wait([self = std::move(self)](const boost::system::error_code& ec) mutable {
      State& s = *self;
      s.timer_armed = false;
      if (ec || s.closed || s.dirty_end <= page_size()) return;
      if (!s.waiting) {
        s.arm(std::move(self), s.idle_release);
        return;
      }
      auto idle_for = Clock::now() - s.wait_since;
      if (idle_for >= s.idle_release) {
        s.release();
        return;
      }
      s.arm(std::move(self), s.idle_release - idle_for);
    });
  }
};

Result<IdleReleasingBuffer> IdleReleasingBuffer::allocate(boost::asio::any_io_executor executor, std::size_t size,
                                                          std::chrono::milliseconds idle_release) {
  std::size_t capacity = round_up(size == 0 ? 1 : size, page_size());
  auto* memory = static_cast<std::uint8_t*>(std::aligned_alloc(page_size(), capacity));
  if (memory == nullptr) {
    return Error("allocate relay buffer", std::make_error_code(std::errc::not_enough_memory));
  }
  std::shared_ptr<State> state;
  try {
    state = std::make_shared<State>(std::move(executor), memory, size, capacity, idle_release);
  } catch (const std::bad_alloc&) {
    std::free(memory);
    return Error("allocate relay buffer", std::make_error_code(std::errc::not_enough_memory));
  }
  state->dirty_end = capacity;
  state->release();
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
  if (s.dirty_end <= page_size()) return;
  s.wait_since = Clock::now();
  if (!s.timer_armed) s.arm(state_, s.idle_release);
}

void IdleReleasingBuffer::active() noexcept { state_->waiting = false; }

}  // namespace korvu::relay
