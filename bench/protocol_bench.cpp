// Protocol hot paths, with heap allocations per operation counted by a replaced
// global operator new:
// - reading a handshake and a login start out of one received chunk through
//   FrameSplitter (the splitting code PacketReader runs) and decoding both;
// - encoding a handshake, a pong and a login disconnect; re-encoding a login start.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "korvu/minecraft/frame.hpp"
#include "korvu/minecraft/protocol.hpp"

namespace {

// Total allocations made through the replaced operators since the process started. Relaxed
// ordering is enough because AllocationCounter only reads differences of this total.
std::atomic<std::uint64_t> g_allocations{0};

// Every replaced operator new comes here. It counts one allocation, then uses malloc, or
// aligned_alloc when the alignment is above max_align_t. A zero size is raised to 1 so a distinct
// non-null pointer is returned.
void* counted_alloc(std::size_t size, std::size_t alignment = 0) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  // aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded up. For
  // example, size 100 with alignment 64 gives (100+63)/64*64 = 128.
  void* p = alignment > alignof(std::max_align_t) ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                                                   : std::malloc(size);
  // Failure throws as a throwing operator new must. The nothrow forms below catch this and return
  // null instead.
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, std::align_val_t al) { return counted_alloc(size, static_cast<std::size_t>(al)); }
void* operator new[](std::size_t size, std::align_val_t al) { return counted_alloc(size, static_cast<std::size_t>(al)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
// Every delete form calls free, which pairs with both malloc and aligned_alloc. Size and alignment
// arguments are ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace korvu::minecraft;

// Counts the allocations made between its construction and its destruction. It reports them as
// "allocs/op", which kAvgIterations divides by the iteration count. Setup done before construction
// is not counted.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state) : state_(state), start_(g_allocations.load()) {}
  ~AllocationCounter() {
    state_.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

const Handshake kHandshake{765, "mc.example.com", 25565, NextState::Login};

// Builds the bytes a client sends first, a handshake frame then a Login Start frame, joined as if
// one read returned both.
std::vector<std::uint8_t> client_login_bytes() {
  std::vector<std::uint8_t> bytes;
  const auto handshake = encode_handshake(kHandshake);
  Uuid uuid;
  uuid.bytes.fill(0x5A);
  const auto login = encode_login_start(LoginStart{"Alice", uuid});
  bytes.insert(bytes.end(), handshake->begin(), handshake->end());
  bytes.insert(bytes.end(), login->begin(), login->end());
  return bytes;
}

void BM_ReadHandshakeAndLoginStart(benchmark::State& state) {
  const std::vector<std::uint8_t> received = client_login_bytes();
  // The counter lives in this inner block so counting stops when the timed loop ends.
  FrameSplitter frames;  // one connection's pending buffer, reused across iterations
  {
    AllocationCounter counter(state);
    for (auto _ : state) {
      // Each iteration appends both frames and takes both back out, so the pending buffer is
      // drained before the next append. The limits 4096 and 1024 equal kHandshakeLimit and
      // kLoginStartLimit.
      frames.append(received);
      auto first = frames.next_frame(4096);
      // The outer dereference unwraps the result and the inner one the frame. Both frames are
      // complete here.
      auto handshake = decode_handshake(**first);
      auto second = frames.next_frame(1024);
      auto login = decode_login_start(**second);
      benchmark::DoNotOptimize(handshake);
      benchmark::DoNotOptimize(login);
    }
  }
  // Each iteration consumes received.size() bytes, covering both frames.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * received.size()));
}
BENCHMARK(BM_ReadHandshakeAndLoginStart);

// Feeds one byte at a time and calls next_frame after each. An empty optional means the frame is
// still incomplete. The first complete frame is decoded as a handshake, the second as a Login
// Start.
void BM_ReadHandshakeAndLoginStartOneByteChunks(benchmark::State& state) {
  const std::vector<std::uint8_t> received = client_login_bytes();
  FrameSplitter frames;
  AllocationCounter counter(state);
  for (auto _ : state) {
    int decoded = 0;
    for (std::uint8_t byte : received) {
      frames.append({&byte, 1});
      auto frame = frames.next_frame(4096);
      if (!frame->has_value()) continue;
      if (decoded++ == 0) {
        benchmark::DoNotOptimize(decode_handshake(**frame));
      } else {
        benchmark::DoNotOptimize(decode_login_start(**frame));
      }
    }
  }
}
BENCHMARK(BM_ReadHandshakeAndLoginStartOneByteChunks);

void BM_EncodeHandshake(benchmark::State& state) {
  // The address rewrite is done once, outside the loop, so only encoding is measured.
  const Handshake rewritten = kHandshake.with_address("10.0.0.5", 25566);
  (void)encode_handshake(rewritten);  // the thread's scratch buffer exists from here on
  AllocationCounter counter(state);
  for (auto _ : state) {
    auto frame = encode_handshake(rewritten);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_EncodeHandshake);

void BM_RewriteAndEncodeHandshake(benchmark::State& state) {
  (void)encode_handshake(kHandshake);
  AllocationCounter counter(state);
  for (auto _ : state) {
    // Unlike BM_EncodeHandshake, the rewritten copy is built in every iteration, so its cost and
    // allocations are included.
    auto frame = encode_handshake(kHandshake.with_address("10.0.0.5", 25566));
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_RewriteAndEncodeHandshake);

void BM_ReencodeLoginStart(benchmark::State& state) {
  const std::vector<std::uint8_t> received = client_login_bytes();
  FrameSplitter frames;
  frames.append(received);
  (void)frames.next_frame(4096);
  // The packet is taken once, so the loop measures to_wire_bytes alone.
  const RawPacket login = std::move(**frames.next_frame(1024));
  AllocationCounter counter(state);
  for (auto _ : state) {
    auto frame = login.to_wire_bytes();
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_ReencodeLoginStart);

void BM_EncodePong(benchmark::State& state) {
  (void)encode_pong(0);
  AllocationCounter counter(state);
  std::int64_t payload = 0;
  for (auto _ : state) {
    // The payload grows each iteration so every call encodes a different value.
    auto frame = encode_pong(++payload);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_EncodePong);

void BM_EncodeLoginDisconnect(benchmark::State& state) {
  (void)encode_pong(0);
  AllocationCounter counter(state);
  for (auto _ : state) {
    // The reason JSON is built inside the loop, so its allocations count toward allocs/op.
    auto frame = encode_login_disconnect(kick_reason_json("You are not whitelisted on this server!"));
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_EncodeLoginDisconnect);

}  // namespace

BENCHMARK_MAIN();
