/*
 * Keeps bytes either in the inline array or in one heap block owned by heap_, and data() picks the
 * heap block whenever one exists. Every growth path goes through reserve, and clear only drops the
 * size, so a heap block stays until the object is destroyed or move-assigned. Copies rebuild
 * through append; moves take the other's heap block or copy its inline bytes.
 */
#pragma once
// SmallByteVector<N>: a byte vector that keeps up to N bytes inside the object and
// moves to one heap block beyond that. Encoded frames use it so that the common
// small packets (handshake, login start, pong, disconnect) need no allocation.
// The inline bytes are not zeroed; only bytes below size() are ever read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace korvu::minecraft {

template <std::size_t N>
class SmallByteVector {
 public:
  static constexpr std::size_t kInlineCapacity = N;

  SmallByteVector() noexcept = default;
  explicit SmallByteVector(std::span<const std::uint8_t> bytes) { append(bytes); }

  SmallByteVector(const SmallByteVector& other) { append(other.span()); }
  // Clearing first lets append reuse the capacity this object already has, heap block included.
  SmallByteVector& operator=(const SmallByteVector& other) {
    if (this != &other) {
      clear();
      append(other.span());
    }
    return *this;
  }
  SmallByteVector(SmallByteVector&& other) noexcept { take(std::move(other)); }
  // The reset to an empty inline state matters because take sets capacity_ only when it takes a
  // heap block; a stale heap capacity would otherwise survive over inline storage.
  SmallByteVector& operator=(SmallByteVector&& other) noexcept {
    if (this != &other) {
      heap_.reset();
      capacity_ = N;
      size_ = 0;
      take(std::move(other));
    }
    return *this;
  }

  std::uint8_t* data() noexcept { return heap_ ? heap_.get() : inline_; }
  const std::uint8_t* data() const noexcept { return heap_ ? heap_.get() : inline_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool is_inline() const noexcept { return !heap_; }

  std::uint8_t* begin() noexcept { return data(); }
  std::uint8_t* end() noexcept { return data() + size_; }
  const std::uint8_t* begin() const noexcept { return data(); }
  const std::uint8_t* end() const noexcept { return data() + size_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data()[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data()[i]; }

  std::span<const std::uint8_t> span() const noexcept { return {data(), size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }

  void clear() noexcept { size_ = 0; }

  // The live bytes are copied before heap_ is replaced, because data() still points at the old
  // block (inline or heap) until the assignment frees it.
  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ != 0) std::memcpy(grown.get(), data(), size_);
    heap_ = std::move(grown);
    capacity_ = capacity;
  }

  void push_back(std::uint8_t byte) {
    // Doubling: a full 256-byte inline vector moves to a 512-byte block; size_ + 1 covers a
    // capacity of 0.
    if (size_ == capacity_) reserve(std::max(capacity_ * 2, size_ + 1));
    data()[size_++] = byte;
  }

  void append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    // size_ never exceeds capacity_, so the subtraction cannot wrap. With 200 of 256 used,
    // appending 100 reserves max(512, 300) = 512.
    if (capacity_ - size_ < bytes.size()) reserve(std::max(capacity_ * 2, size_ + bytes.size()));
    std::memcpy(data() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }

  friend bool operator==(const SmallByteVector& a, const SmallByteVector& b) noexcept {
    return std::ranges::equal(a.span(), b.span());
  }

 private:
  // Leaves other empty with inline capacity N, whichever storage it had.
  void take(SmallByteVector&& other) noexcept {
    if (other.heap_) {
      heap_ = std::move(other.heap_);
      capacity_ = other.capacity_;
    } else if (other.size_ != 0) {
      std::memcpy(inline_, other.inline_, other.size_);
    }
    size_ = other.size_;
    other.capacity_ = N;
    other.size_ = 0;
  }

  std::unique_ptr<std::uint8_t[]> heap_;
  std::size_t size_ = 0;
  std::size_t capacity_ = N;
  std::uint8_t inline_[N];
};

}  // namespace korvu::minecraft
