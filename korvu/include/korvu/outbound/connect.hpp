#pragma once
// The upstream connect of a login: the target address chosen by the control API is
// resolved on the blocking pool and every resolved address is tried in the
// resolver's order, each with the full outbound socket sequence (socket creation
// with the Multipath TCP fallback, non-blocking mode, bind to device, fwmark,
// congestion control, TCP Fast Open Connect), until one connects. Log target
// `korvu::outbound`; events are written inside the connection's span.
//
// No time limit is applied to an attempt: the kernel's connect timeout governs.
// Cancelling the coroutine closes the socket of the attempt under way.

#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvu/config.hpp"
#include "korvu/log.hpp"
#include "korvu/minecraft/runtime_address.hpp"
#include "korvu/result.hpp"

namespace korvu::outbound {

// Resolves a target to socket addresses. Blocking; runs on the blocking pool.
using Resolver =
    std::function<Result<std::vector<boost::asio::ip::tcp::endpoint>>(const minecraft::RuntimeAddress& target)>;

// The system resolver over the target's text form ("host:port", "[v6]:port"):
// literals without a lookup, names through getaddrinfo.
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_target(const minecraft::RuntimeAddress& target);

// A connected, tuned socket on the calling coroutine's executor. Without a resolver
// the system resolver is used: an address literal is taken as it is, without a trip
// to the blocking pool; a name is looked up there. A given resolver always runs on
// the blocking pool. Fails with:
//  - the resolver's error, at once;
//  - "no socket address resolved" when the resolver found nothing;
//  - the error of apply_stream_options on a connected socket (no further address
//    is tried);
//  - the last attempt's error when every address failed.
// The caller adds the context "failed to connect to upstream <target>".
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_upstream(
    const minecraft::RuntimeAddress& target, const config::NetworkSocketConfig& config, const log::Span& span = {},
    Resolver resolve = {});

}  // namespace korvu::outbound
