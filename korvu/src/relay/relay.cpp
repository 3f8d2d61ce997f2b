#include "korvu/relay/relay.hpp"

#include <exception>
#include <new>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "korvu/relay/idle_buffer.hpp"
#include "korvu/relay/io_uring.hpp"
#include "korvu/relay/splice.hpp"
#include "korvu/runtime/spawn_blocking.hpp"
#include "korvu/metrics/metrics.hpp"

namespace korvu::relay {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

constexpr std::string_view kTarget = "korvu::relay";

// What the two pumps of one relay share. Both run on the same strand, so plain
// fields suffice.
struct PumpPair {
  tcp::socket& client;
  tcp::socket& upstream;
  std::optional<Error> first_error;  // set by the first pump that fails
};

// A pump's result. Default-constructible: the parallel group behind `&&` needs that.
struct PumpOutcome {
  std::uint64_t bytes = 0;
};

// Records the first failure and abandons the other direction: cancelling both
// sockets' pending operations wakes the other pump, which then sees first_error set
// and returns without an event of its own.
void fail(PumpPair& pair, Error error) {
  if (pair.first_error) return;
  pair.first_error = std::move(error);
  boost::system::error_code ignored;
  pair.client.cancel(ignored);
  pair.upstream.cancel(ignored);
}

awaitable<PumpOutcome> pump(Direction direction, tcp::socket& from, tcp::socket& to, std::size_t buffer_size,
                            std::chrono::milliseconds idle_release, std::shared_ptr<std::atomic<std::uint64_t>> counter,
                            PumpPair& pair, const log::Span& span) {
  const std::string_view name = direction_name(direction);
  PumpOutcome out;
  // Kept for the direction's whole life; its pages go back to the kernel while idle.
  auto allocated = IdleReleasingBuffer::allocate(co_await asio::this_coro::executor, buffer_size, idle_release);
  if (!allocated.ok()) {
    fail(pair, std::move(allocated).error());
    co_return out;
  }
  IdleReleasingBuffer buffer = std::move(allocated).value();
  // Writes are tried on the socket first (async_copy_relay made both sockets
  // non-blocking) and waited for only when it cannot take them: most chunks then cost
  // no suspension for the write. Reads are asynchronous from the start: the reactor
  // tries them at once and, on an empty socket, waits under the same lock, so no
  // wake-up is lost.
  for (;;) {
    if (pair.first_error) co_return out;
    buffer.waiting();
    auto [read_ec, n] = co_await from.async_read_some(
        asio::buffer(buffer.data(), buffer.size()),
        asio::bind_cancellation_slot(buffer.cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    buffer.active();
    if (pair.first_error) co_return out;
    if (buffer.take_release_request() && read_ec == asio::error::operation_aborted) {
      // The direction idled: the read was cancelled so that its buffer can go back.
      buffer.release();
      continue;
    }
    if (read_ec == asio::error::eof || (!read_ec && n == 0)) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      KLOG_TRACE_IN(span, kTarget, "[CONNECT/RELAY] direction finished (EOF)", {"direction", name},
                    {"bytes", out.bytes});
      co_return out;
    }
    if (read_ec) {
      Error error = Error::from_code(read_ec);
      KLOG_TRACE_IN(span, kTarget, "[CONNECT/RELAY] direction read failed", {"direction", name},
                    {"bytes", out.bytes}, {"error", error.message()});
      fail(pair, std::move(error));
      co_return out;
    }
    buffer.filled(n);

    boost::system::error_code write_ec;
    std::size_t written = 0;
    while (written < n) {
      std::size_t done = to.write_some(asio::buffer(buffer.data() + written, n - written), write_ec);
      if (write_ec == asio::error::interrupted) continue;
      written += done;
      if (write_ec) break;
    }
    if (write_ec == asio::error::would_block || write_ec == asio::error::try_again) {
      auto [rest_ec, rest] = co_await asio::async_write(to, asio::buffer(buffer.data() + written, n - written),
                                                        asio::as_tuple(asio::use_awaitable));
      write_ec = rest_ec;
      written += rest;
    }
    if (!write_ec && written == n) {
      out.bytes += n;
      counter->fetch_add(n, std::memory_order_relaxed);
      continue;
    }
    if (pair.first_error) co_return out;
    Error error = write_ec ? Error::from_code(write_ec)
                           : Error("failed to write whole buffer", make_error_code(IoKind::Other));
    KLOG_TRACE_IN(span, kTarget, "[CONNECT/RELAY] direction write failed", {"direction", name},
                  {"bytes", out.bytes}, {"error", error.message()});
    fail(pair, std::move(error));
    co_return out;
  }
}

}  // namespace

RelayCounters RelayCounters::of(const std::shared_ptr<session::SessionCells>& cells) {
  return RelayCounters{
      std::shared_ptr<std::atomic<std::uint64_t>>(cells, &cells->upload),
      std::shared_ptr<std::atomic<std::uint64_t>>(cells, &cells->download),
  };
}

std::string_view direction_name(Direction direction) noexcept {
  return direction == Direction::Upload ? "upload" : "download";
}

// Not a coroutine itself: it hands back the engine's own coroutine, so a relaying
// connection keeps no frame of this function alive.
awaitable<Result<RelayTraffic>> relay_bidirectional(tcp::socket client, tcp::socket upstream,
                                                    const config::VardelKorvuConfig& config, RelayCounters counters,
                                                    log::Span span) {
  auto& started = metrics::metrics().relays_started;
  switch (config.network.relay.mode) {
    case config::RelayMode::StandardCopy:
      started[metrics::Engine::Async].inc();
      break;
    // The kernel engines run off the runtime (the io_uring worker thread, the splice
    // relay's own threads) and are awaited without occupying any thread.
    case config::RelayMode::IoUring:
      started[metrics::Engine::IoUring].inc();
      return io_uring_relay(std::move(client), std::move(upstream),
                            static_cast<std::size_t>(config.network.buffer.io_uring_buffer_size),
                            std::move(counters), std::move(span));
    case config::RelayMode::LinuxSplice:
      started[metrics::Engine::Splice].inc();
      return splice_relay(std::move(client), std::move(upstream),
                          static_cast<std::size_t>(config.network.buffer.splice_pipe_chunk_size),
                          std::move(counters), std::move(span));
  }
  return async_copy_relay(std::move(client), std::move(upstream),
                          static_cast<std::size_t>(config.network.buffer.relay_buffer_size), std::move(counters),
                          std::move(span));
}

awaitable<Result<RelayTraffic>> async_copy_relay(tcp::socket client, tcp::socket upstream, std::size_t buffer_size,
                                                 RelayCounters counters, log::Span span,
                                                 std::chrono::milliseconds idle_release) {
  using namespace asio::experimental::awaitable_operators;
  if (buffer_size == 0) buffer_size = kDefaultRelayBufferSize;
  // The pumps write synchronously first; asynchronous operations are unaffected.
  boost::system::error_code mode_ec;
  client.non_blocking(true, mode_ec);
  if (!mode_ec) upstream.non_blocking(true, mode_ec);
  if (mode_ec) co_return Error::from_code(mode_ec);
  PumpPair pair{client, upstream, std::nullopt};
  auto [upload, download] =
      co_await (pump(Direction::Upload, client, upstream, buffer_size, idle_release, counters.upload, pair, span) &&
                pump(Direction::Download, upstream, client, buffer_size, idle_release, counters.download, pair, span));
  if (pair.first_error) co_return std::move(*pair.first_error);
  co_return RelayTraffic{upload.bytes, download.bytes};
}

}  // namespace korvu::relay
