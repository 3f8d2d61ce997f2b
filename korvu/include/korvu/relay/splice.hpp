#pragma once
// The splice relay engine (`network.relay.mode` = "splice"): each direction moves
// bytes from its source socket into a pipe and from the pipe into its destination
// socket with splice(2), inside the kernel. Per connection two threads of the engine's
// own, "splice-download" (which also runs the relay) and "splice-upload"; neither
// comes from the blocking pool. Log target `korvu::relay::linux::imp`.
//
// Ownership: the caller owns the sockets and keeps them open until the relay has
// returned; the engine owns only its pipes (two per connection, one per direction),
// which are closed when their direction ends. A pipe's two ends are owned from the
// moment pipe2 returns them.
//
// A direction whose splice keeps reporting that it would block for about 350 ms
// (eight consecutive EAGAINs, each followed by a wait of up to 50 ms for the event the
// move needs) goes on as a plain copy, after delivering whatever is already in its
// pipe. When the pipes cannot be created the connection is carried by the thread-based
// standard copy.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvu/log.hpp"
#include "korvu/unique_fd.hpp"
#include "korvu/relay/relay.hpp"
#include "korvu/result.hpp"

namespace korvu::relay {

// A pipe: read end and write end, both close-on-exec, kernel default capacity.
struct SplicePipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Creates a pipe ("pipe2: <reason>" on failure).
Result<SplicePipe> make_splice_pipe();

// EAGAINs in a row after which a direction switches to plain copy; each of the ones
// before is followed by a wait of up to kSpliceRetryWaitMs for readiness.
inline constexpr int kSpliceMaxWouldBlock = 8;
inline constexpr int kSpliceRetryWaitMs = 50;

// One direction: splices from `from` into the pipe and on into `to` until `from`
// reaches end of stream (returns the bytes delivered) or fails (returns the error;
// "splice wrote zero bytes to destination" when the destination accepts nothing).
// Adds every move into `to` to `counter`. Does not half-close `to`. Borrows both
// sockets; uses the pipe, which must be empty. Blocking: runs on the calling thread.
Result<std::uint64_t> splice_direction(int from, int to, SplicePipe& pipe, Direction direction,
                                       std::atomic<std::uint64_t>& counter, std::size_t chunk_size,
                                       const log::Span& span = {});

// The whole relay on the calling thread plus "splice-upload": returns both totals, or
// the error of a failed direction (upload's first); "upload splice thread panicked";
// "spawn splice-upload thread: <reason>". A failing direction does not stop the other.
// Each direction half-closes its destination when its source ends. Borrows both
// sockets. `chunk_size` bounds each move from a socket into a pipe (0 counts as
// kDefaultRelayBufferSize).
Result<RelayTraffic> splice_relay_job(int client, int upstream, std::size_t chunk_size, RelayCounters counters,
                                      const log::Span& span = {});

// Relays the connection with splice_relay_job on a "splice-download" thread: detaches
// both sockets from the reactor (a failure is the relay's error), awaits the job
// without occupying any thread, and closes the sockets when it returns. Cancelling
// the awaiting coroutine shuts both sockets down, which ends the job. Must run on the
// connection's strand.
boost::asio::awaitable<Result<RelayTraffic>> splice_relay(boost::asio::ip::tcp::socket client,
                                                          boost::asio::ip::tcp::socket upstream,
                                                          std::size_t chunk_size, RelayCounters counters,
                                                          log::Span span);

namespace testing {
// Replaces pipe creation for the splice engine (an empty function restores pipe2).
// Returns the previous replacement. Tests force a process out of descriptors this way.
using SplicePipeFactory = std::function<Result<SplicePipe>()>;
SplicePipeFactory set_splice_pipe_factory(SplicePipeFactory factory);
}  // namespace testing

}  // namespace korvu::relay
