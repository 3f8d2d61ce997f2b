#pragma once
// Socket creation and tuning for every TCP socket the relay owns: the listening
// socket, each accepted client socket and each outbound socket towards an upstream
// server, all from the `network.socket` table (NetworkSocketConfig).
//
// Failures come in two kinds. A fatal one is returned and the caller abandons that
// socket (its displayed message is the operating system's text; the failing call is
// the error's origin); a soft one (Fast Open, congestion control, ToS, NOTSENT_LOWAT, busy poll)
// is logged as a WARN and the work goes on with the socket as it is. Warnings are
// logged anew for every socket.
//
// Every function here is a plain synchronous system-call sequence on a descriptor
// the caller owns; they share no state and may run on any thread concurrently.
// Log targets: `korvu::network::socket` (socket creation), `korvu::network::linux`
// (options), `korvu::network` (the bound listener).

#include <sys/socket.h>

#include <string>

#include "korvu/config.hpp"
#include "korvu/network/address.hpp"
#include "korvu/unique_fd.hpp"
#include "korvu/result.hpp"

namespace korvu::network {

// The Multipath TCP protocol number (IPPROTO_MPTCP), for headers that predate it.
inline constexpr int kIpprotoMptcp = 262;
// The Fast Open queue length of a listener when `tcp_fastopen_queue` is absent.
inline constexpr int kDefaultFastOpenQueue = 1024;

// A stream socket of `family` (AF_INET or AF_INET6), close-on-exec, and non-blocking
// from its creation when `nonblocking` is set.
// With `multipath` it is first created as Multipath TCP; when the kernel has no
// MPTCP (ENOPROTOOPT, EPROTONOSUPPORT, EINVAL) it logs a WARN and falls back to
// plain TCP. Any other failure is returned.
Result<UniqueFd> create_stream_socket(int family, bool multipath, bool nonblocking = false);

// SO_BINDTODEVICE to `bind_interface`, if set. Fails with "bind_interface contains
// null byte" (invalid argument) for a name holding a NUL, else with the OS error.
// Logs nothing: callers log on success.
Result<void> bind_to_device(int fd, const config::NetworkSocketConfig& config);

// Listener options, applied after listen(): TCP Fast Open (queue from the config,
// 1024 when absent) and the congestion control algorithm. Both only warn on
// failure; the one fatal error is "congestion_control contains null byte".
Result<void> apply_listener_options(int fd, const config::NetworkSocketConfig& config);

// Per-connection options of accepted and outbound sockets, in this order:
// TCP_NODELAY, SO_KEEPALIVE (both always set, also to 0), the keep-alive tuning
// (only with keep-alive on and a non-zero `keepalive_secs`; seconds capped at
// INT32_MAX), TCP_QUICKACK, IP_TOS, TCP_NOTSENT_LOWAT, SO_BUSY_POLL, SO_RCVBUF,
// SO_SNDBUF. Returns the first fatal error at once, skipping the remaining steps;
// IP_TOS, TCP_NOTSENT_LOWAT and SO_BUSY_POLL only warn.
Result<void> apply_stream_options(int fd, const config::NetworkSocketConfig& config);

// apply_stream_options once more on a socket it already tuned with this same
// configuration: every option it sets sticks except TCP_QUICKACK, which the kernel
// turns off on its own, so only that one is set again (one system call, not nine).
Result<void> reapply_stream_options(int fd, const config::NetworkSocketConfig& config);

// The listening socket for one resolved address: create (with the MPTCP
// fallback), SO_REUSEADDR / SO_REUSEPORT, bind_to_device, SO_MARK, bind, listen
// with `listen_backlog`, apply_listener_options. The socket is non-blocking from its
// creation, ready to be registered with the runtime. Any failure closes the socket
// and returns the error.
Result<UniqueFd> open_listener(const sockaddr* addr, socklen_t addr_len,
                               const config::NetworkSocketConfig& config);

// One outbound connect attempt: create (MPTCP when `multipath`, with the fallback to
// TCP where the kernel has none; non-blocking from the start), bind_to_device, SO_MARK,
// congestion control, TCP_FASTOPEN_CONNECT, then a non-blocking connect(). Returns
// the socket with the connect under way (or already complete): the caller waits for
// it to become writable, reads SO_ERROR (see finish_outbound_connect) and then applies
// apply_stream_options.
Result<UniqueFd> start_outbound_connect(const sockaddr* addr, socklen_t addr_len,
                                        const config::NetworkSocketConfig& config, bool multipath);

// The outcome of a non-blocking connect once the socket is writable: success, or
// the connect error ("Connection refused", origin "connect").
Result<void> finish_outbound_connect(int fd);

}  // namespace korvu::network
