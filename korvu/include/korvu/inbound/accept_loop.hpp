#pragma once
// The inbound accept loop: accepts player connections one after another, tunes
// each socket from the configuration snapshot of the moment, and starts one
// coroutine per connection, each on its own strand of the io_context.
//
// Accept failures are sorted by cause. Linux reports pending network errors of a
// single connection from accept(); they belong to that connection, not to the
// listener, so it is skipped. Running out of descriptors or memory pauses
// accepting (100 ms, doubling up to 1 s while it lasts) with a WARN, so one flood of
// connections cannot end the service for every player. Only a broken listener
// ends the loop.
//
// Log target: `korvu::inbound`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvu/inbound/limits.hpp"
#include "korvu/live_config.hpp"
#include "korvu/log.hpp"
#include "korvu/result.hpp"

namespace korvu::inbound {

// One accepted connection, handed to the connection task by value.
struct AcceptedConnection {
  // Non-blocking, close-on-exec, tuned with apply_stream_options (unless that
  // failed, which was logged), bound to the connection's own strand.
  boost::asio::ip::tcp::socket socket;
  // Absent when getpeername failed (the peer may already be gone).
  std::optional<boost::asio::ip::tcp::endpoint> peer_addr;
  // The `connection` span: connection_id, peer_addr, player_name, player_uuid.
  log::Span span;
  // The configuration snapshot taken when the connection was accepted.
  ConfigSnapshot config;
  // This connection's number in accept order, from 1.
  std::uint64_t total_accepted = 0;
  // Its counts under `[network.limits]` (empty without limits), released when the
  // ticket goes. A trusted front's connection is admitted on the totals alone; its
  // client's address is charged once the PROXY header has named it.
  AdmissionTicket ticket;
  // The peer is a trusted front (`network.proxy_protocol.trusted_proxies`): the
  // connection must begin with a PROXY header.
  bool proxy_header = false;
  // apply_stream_options succeeded on the socket with `config`'s socket settings.
  bool tuned = false;
};

// The per-connection work (handler and finalization). Runs on the connection's
// strand; an exception escaping it is logged, never propagated.
using ConnectionTask = std::function<boost::asio::awaitable<void>(AcceptedConnection)>;

inline constexpr std::chrono::milliseconds kAcceptBackoffInitial{100};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

enum class AcceptErrorKind {
  WouldBlock,         // nothing pending: wait for readiness
  Interrupted,        // EINTR: try again
  ConnectionFailed,   // an error of one pending connection: skip it
  ResourceExhausted,  // EMFILE, ENFILE, ENOBUFS, ENOMEM: back off and go on
  ListenerBroken,     // anything else: the loop ends with the error
};

AcceptErrorKind classify_accept_error(int err) noexcept;

// The process-wide number of accepted connections so far.
std::uint64_t total_accepted_count() noexcept;

// Accepts on `listener` until the listener breaks, then returns that error: the
// operating system's text ("Too many open files"), its origin naming the accept. Cancellation (for example losing a `||` race
// against the shutdown signal) ends it with an operation-aborted error, and
// destroying it closes the listener; connections already started go on.
// Connection coroutines are spawned on `make_strand(ioc)`. `live` must outlive the
// loop, `guards` every connection it started.
//
// Admission comes first, before any work for the connection: with `[network.limits]`
// a refused connection is closed at once without a reply, counted and logged by
// `guards` (no span, no close line). The limits follow reloads; so does the list of
// trusted fronts.
boost::asio::awaitable<Error> accept_loop(boost::asio::ip::tcp::acceptor listener,
                                          boost::asio::io_context& ioc, const LiveConfig& live,
                                          InboundGuards& guards, ConnectionTask task);

// Binds the listener from the `network.socket` settings of the current snapshot
// (read once: a reload never moves the listener), then runs accept_loop. Returns
// only an error: the bind error or the loop's.
boost::asio::awaitable<Error> serve_inbound(boost::asio::io_context& ioc, const LiveConfig& live,
                                            InboundGuards& guards, ConnectionTask task);

}  // namespace korvu::inbound
