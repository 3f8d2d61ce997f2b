#pragma once
// The buffer of one asynchronous relay direction, allocated once for the relay's life.
//
// Thousands of connections sit idle most of the time, and a buffer that a burst once
// filled would otherwise keep its pages resident for good. So buffers live in
// mappings of their own, apart from the heap, and their pages are handed back to the
// kernel (MADV_DONTNEED) when they are known to be unused: when the relay ends, and
// whenever the direction has been waiting for input for `idle_release` since a read
// touched them.
// The next read faults them in again. A busy direction costs one timer expiry per
// `idle_release`, not one per read.
//
// Not thread-safe: every call, and the release timer's handler (which runs on the
// executor given at allocation), must run on one strand: the relay's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "korvu/result.hpp"

namespace korvu::relay {

inline constexpr std::chrono::milliseconds kIdleBufferRelease{1000};

class IdleReleasingBuffer {
 public:
  // Fails with "allocate relay buffer" when the memory cannot be had. `size` must be
  // greater than 0.
  static Result<IdleReleasingBuffer> allocate(boost::asio::any_io_executor executor, std::size_t size,
                                              std::chrono::milliseconds idle_release = kIdleBufferRelease);

  IdleReleasingBuffer(IdleReleasingBuffer&&) noexcept = default;
  IdleReleasingBuffer& operator=(IdleReleasingBuffer&&) noexcept = default;
  ~IdleReleasingBuffer();

  std::uint8_t* data() const noexcept;
  std::size_t size() const noexcept;

  // A read stored `n` bytes at the start of the buffer.
  void filled(std::size_t n) noexcept;
  // The direction starts waiting for input (a read bound to cancellation_slot() is
  // about to be pending); the buffer holds nothing to deliver.
  void waiting();
  // The wait is over.
  void active() noexcept;
  // The slot the pending read is bound to; the idle timer cancels through it.
  boost::asio::cancellation_slot cancellation_slot() noexcept;
  // Whether the idle timer cancelled the read to release the buffer (and clears it).
  bool take_release_request() noexcept;
  // Hands the pages reads touched back to the kernel. No read may be pending.
  void release() noexcept;

  struct State;

 private:
  explicit IdleReleasingBuffer(std::shared_ptr<State> state) noexcept;
  std::shared_ptr<State> state_;
};

namespace testing {
// How many idle releases (release()) buffers have made in this process.
std::uint64_t idle_releases() noexcept;
}  // namespace testing

}  // namespace korvu::relay
