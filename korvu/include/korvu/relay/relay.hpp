#pragma once
// The relay: once a login has been forwarded upstream, the two sockets of the
// connection are handed here and bytes are copied unread in both directions until
// both directions have ended or one of them fails. "upload" is player -> upstream,
// "download" is upstream -> player; those two words are the `direction` field of
// every relay event (log target `korvu::relay`).
//
// relay_bidirectional picks the engine from `network.relay.mode`. The asynchronous
// copy runs inside the connection's coroutine, on its strand; the kernel engines
// (io_uring.hpp, splice.hpp) take the sockets away from the reactor and run on
// threads of their own, awaited without occupying a runtime thread.
//
// While it runs, a relay adds the bytes it delivers to the connection's shared
// counters (the session cells), which the traffic accounting reads at any time. A
// relay that fails leaves what it already delivered counted there.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvu/config.hpp"
#include "korvu/log.hpp"
#include "korvu/unique_fd.hpp"
#include "korvu/relay/idle_buffer.hpp"
#include "korvu/result.hpp"
#include "korvu/session/report.hpp"
#include "korvu/session/session.hpp"

namespace korvu::relay {

// The bytes one relay call delivered in each direction.
using RelayTraffic = session::ConnectionTraffic;

// The connection's shared byte counters. Held by reference count: an engine thread
// may still be finishing its last addition when the connection task is torn down.
struct RelayCounters {
  std::shared_ptr<std::atomic<std::uint64_t>> upload;
  std::shared_ptr<std::atomic<std::uint64_t>> download;

  // The upload and download cells of a session, sharing the cells' lifetime.
  static RelayCounters of(const std::shared_ptr<session::SessionCells>& cells);
};

enum class Direction { Upload, Download };

// "upload" or "download".
std::string_view direction_name(Direction direction) noexcept;

// Used when a buffer size of 0 reaches the relay (the configuration loader refuses
// it): a zero-sized read would look like end of stream and end the direction early.
inline constexpr std::size_t kDefaultRelayBufferSize = 65536;

// Relays until both directions have ended (the result carries both totals) or one
// direction fails (the first error, an I/O error with the socket's code). Takes
// ownership of both sockets; they are closed when the relay returns. Events are
// written inside `span` (the connection's span). Must run on the connection's
// strand. The caller adds the context "relay bidirectional".
//
// The engine is chosen by `network.relay.mode`: the asynchronous copy, the shared
// io_uring worker (io_uring.hpp) or splice through pipes (splice.hpp), each with its
// fallback to the thread-based standard copy.
boost::asio::awaitable<Result<RelayTraffic>> relay_bidirectional(boost::asio::ip::tcp::socket client,
                                                                 boost::asio::ip::tcp::socket upstream,
                                                                 const config::VardelKorvuConfig& config,
                                                                 RelayCounters counters, log::Span span = {});

// The asynchronous copy: two pumps, upload and download, run together with `&&` on
// the calling coroutine's strand. Each pump owns one buffer of `buffer_size` bytes
// for its whole life (0 counts as kDefaultRelayBufferSize; its pages go back to the
// kernel while the direction idles, see idle_buffer.hpp), adds
// each delivered chunk to its counter with one atomic addition, and forwards an end
// of stream as a half-close of the other socket, so the opposite direction keeps
// draining. The first failing pump cancels the other; its error is the result.
// Fails with "allocate relay buffer" when the buffer cannot be had. `idle_release` is
// the idle time after which a buffer's pages go back.
boost::asio::awaitable<Result<RelayTraffic>> async_copy_relay(
    boost::asio::ip::tcp::socket client, boost::asio::ip::tcp::socket upstream, std::size_t buffer_size,
    RelayCounters counters, log::Span span = {}, std::chrono::milliseconds idle_release = kIdleBufferRelease);

}  // namespace korvu::relay
